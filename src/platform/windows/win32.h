// The one way the Windows side includes windows.h: without min/max macros
// and the rarely used parts, Winsock 2 before it so that the old winsock.h
// never comes in.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
