// The 4BRI board family: basic-rate boards whose controllers share one card
// CPU, FPGA and RAM behind a PLX 9054-type bridge. First generation: card
// types 22 and 52 ("QM", four controllers); second generation: 53, 55, 60,
// 61, 63, 87, 88 and 99 to 103 ("2QM", one, two or four controllers; 99 to
// 102 on PCI Express). Controller 0 maps, loads and starts the board.
#pragma once

#include "xdi/board_slots.h"
#include "xdi/io_adapter.h"

#include <cstdint>

constexpr uint32_t kQBriSlotSize = kXdiControllerSlot;

int prepare_qBri_functions(IoAdapter* master);
int prepare_qBri2_functions(IoAdapter* master);
// Loads a card type 61 task image into card RAM at its start address and
// writes that address at the link location (RAM offset; kQBriNoLink: the
// protocol image's DSP link word at 108). Answers the RAM offset of the
// loaded image's own link word, or kQBriNoLink.
constexpr uint32_t kQBriNoLink = 0xFFFFFFFFu;
uint32_t qBri_load_task_image(IoAdapter* a, const char* file, uint32_t link);
