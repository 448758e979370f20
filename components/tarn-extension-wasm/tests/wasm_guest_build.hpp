// The guest component builder of tarn-wasm's tests: it reads the world's WIT and the C stubs from
// that component's folders, so its data folder takes the place of this one's in what it includes.
#pragma once

#undef TARN_TEST_DATA_DIR
#define TARN_TEST_DATA_DIR TARN_SOURCE_DIR "/components/tarn-wasm/tests/data"
#include "../../tarn-wasm/tests/guest_build.hpp"
