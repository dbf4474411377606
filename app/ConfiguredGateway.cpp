/*
 * Hands the config file's gateway on through the process environment, giving way to an address
 * that is already set there.
 */
#include "ConfiguredGateway.h"

#include <cstdlib>
#include <iostream>

#include <zelsms/ConfigFile.h>

std::string UseConfiguredGateway() {
  const char* given = std::getenv("ZELSMS_GATEWAY_URL");
  if (given != nullptr && *given != '\0') return {};
  try {
    const auto gateway = zelsms::ConfigValue(zelsms::ReadConfigFile(zelsms::ConfigFilePath()), "gateway");
    // The 1 makes setenv replace a variable that exists but is empty; with 0 it would stay empty.
    if (gateway && !gateway->empty()) ::setenv("ZELSMS_GATEWAY_URL", gateway->c_str(), 1);
    return {};
  } catch (const zelsms::ConfigFileError& error) {
    const std::string warning = std::string(error.what()) + "; the window uses its built-in gateway address";
    std::cerr << "zelsmsHttpRequest: " << warning << '\n';
    return warning;
  }
}
