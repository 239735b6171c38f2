/*
 * Creates one shared, mutable decoder settings object on first use.
 */
#include "tools/trace/decoders.h"

DecoderSettings& decoderSettings() {
    static DecoderSettings settings;
    return settings;
}
