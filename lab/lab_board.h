// The lab's board: how the lab hands the controller models of one adapter to
// the driver image that initialises it. The lab puts a board on the machine
// (attachment kLabBoardAttachment) right before it calls the miniport's
// initialise handler; the image's add function takes the board's request
// functions for the adapter and marks the board taken.
//
// This is a stand-in of the lab for the active-adapter layer's add function,
// which hands out real controllers: see lab/image/lab_board.cpp.
#pragma once

#include "records/idi.h"

#include <cstdint>

constexpr const char* kLabBoardAttachment = "lab.board";
constexpr uint32_t kLabBoardMagic = 0x4C414242; // 'LABB'
constexpr uint32_t kLabBoardMaxControllers = 8;

struct LabBoard {
    uint32_t magic;
    uint32_t controllers;
    IdiRequestFunc requests[kLabBoardMaxControllers];
    uint32_t taken;        // set by the add function
    uint32_t removed;      // controllers the driver removed again
    uint32_t adapterIndex; // the slot the driver gave the adapter
};
