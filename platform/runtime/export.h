#pragma once

// Symbols of the platform library that hosts and the component library use. Everything else is
// hidden (-fvisibility=hidden), so the library's surface is exactly what carries this mark.
#define CORVANE_PLATFORM_API __attribute__((visibility("default")))

// The implementation classes nested in exported classes: a nested class takes the visibility of
// the class around it, so without this mark its members would be exported too.
#define CORVANE_PLATFORM_HIDDEN __attribute__((visibility("hidden")))
