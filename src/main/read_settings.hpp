// Start-up's one read of the process environment: once the settings files
// are loaded and former names carried over, every variable a component needs
// goes into the settings it is built with (config/process_settings.hpp).
#pragma once

#include "config/process_settings.hpp"

namespace korvane {

// The settings an environment holds.
ProcessSettings process_settings_from(EnvPairs environment);

// The settings of this process's environment. Start-up only, once the
// environment is final.
ProcessSettings read_process_settings();

}  // namespace korvane
