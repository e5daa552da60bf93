// The event-driven I/O library: interface and event codes.
#pragma once
