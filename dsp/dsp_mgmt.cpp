// Management values of the DSP driver.
#include "dsp/dsp.h"

DspManagementValues dsp_mgmt;

void dsp_mgmt_defaults() {
    dsp_mgmt = DspManagementValues{};
    dsp_mgmt.v110.pure_sync_time = 80;
    dsp_mgmt.v110.data_start_delay = 20;
}

void dsp_update_exports() {}
