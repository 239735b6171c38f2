// Card trace: the firmware trace of an active controller in the maintenance
// driver, beside the drivers' own trace. Each registered controller is a
// board there (the trace tool lists it and sets its mask); the board mask
// becomes writes of the card's trace variables through a management entity,
// the card's trace records on that entity are passed on as binary records,
// and the card's start-up log is copied at registration and reset.
#pragma once

#include "records/dbg_handle.h"
#include "records/idi.h"

#include <cstdint>

constexpr uint32_t kCardTraceBoards = 32;

// The handle, or null (an entry missing, all boards in use, or refused).
void* RegisterBoardTracing(DbgRegisterEntry registration, IdiRequestFunc request, const char* shortName,
                           uint32_t cardType, uint32_t controller, uint32_t serial, uint32_t initialMask);
void StopBoardTracing(void* handle);
void UnregisterBoardTracing(void* handle);
void ResetBoardTracing(void* handle);

// For the tests: a board's state (0 idle .. 5 removing; -1 for no board).
int cardTraceState(const void* handle);
