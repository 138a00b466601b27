// SPDX-License-Identifier: GPL-3.0-or-later
// Application: the converter's GApplication service, which wires the bus listener to the job
// engine, posts replies, shows notifications and decides when to quit.
//
// It takes the bus name app.corvalin.Corvalin, listens before the name is owned (a request posted
// as soon as activation completes must find the listener), holds itself while jobs run and quits
// once it has had nothing to do for the quiet time (60 s, or --quit-after SECONDS).
//
// Thread safety: runApplication() is the process's main loop; call it from main() only.
#pragma once

#include <functional>

#include "CorvalinApp/Jobs/Converter.h"
#include "CorvalinApp/Jobs/JobEngine.h"

namespace CorvalinApp {

// Called once before the service starts listening, to set the palette handler. Converters are not
// registered here but in registerBuiltInConverters() (BuiltIn.cpp), which the isolated children
// read too.
using Extension = std::function<void(JobEngine& engine)>;

// Runs the service. Options: --quit-after SECONDS, --workers N, and GApplication's own
// (--gapplication-service). Returns the exit status.
[[nodiscard]] int runApplication(int argc, char** argv, const Extension& extend = {});

}  // namespace CorvalinApp
