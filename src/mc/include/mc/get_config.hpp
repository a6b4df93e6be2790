// The bridge's configuration: config/config.json in the share directory of mc.
#pragma once

#include <string>

struct Config
{
  std::string can_dev;  // CAN network interface name
};

// Fills `config` from the file; on any failure writes one line to stderr,
// returns false and leaves `config` as it was.
bool load_config(Config & config);
