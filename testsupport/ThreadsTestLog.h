// The shared test log helpers under the names the clock, thread and platform tests use.
#pragma once

#include "TestLog.h"

namespace ThreadsTest {

using DWTestLog::captureAll;
using DWTestLog::captured;
using DWTestLog::capturedWith;
using DWTestLog::CaptureWriter;
using DWTestLog::LibraryEnvironment;
using DWTestLog::LoggedLine;
using DWTestLog::logToStderr;
using DWTestLog::StderrWriter;

}  // namespace ThreadsTest
