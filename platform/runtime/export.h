#pragma once

// Symbols of the platform library that hosts and the component library use. Everything else is
// hidden (-fvisibility=hidden), so the library's surface is exactly what carries this mark.
#define CORVANE_PLATFORM_API __attribute__((visibility("default")))
