// Stands in for emscripten's header when the page's C interface is built natively for its tests.
#pragma once
#define EMSCRIPTEN_KEEPALIVE
