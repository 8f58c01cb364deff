#pragma once

namespace guitest {

// Whether the tests run on a private X server (else off screen).
extern bool g_haveX;

}  // namespace guitest
