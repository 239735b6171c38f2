// libFuzzer target: the V.42bis decoder in whole-frame operation (X.75).
#define V42BIS_FRAME_FUZZ 1
#include "v42bis_decoder.cpp"
