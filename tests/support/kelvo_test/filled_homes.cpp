/*
 * Keeps a template of filled user homes under the folder that KELVO_FILLED_HOMES names: one
 * homes/<user> tree per user, plus devices.json holding the device records fetched from the
 * services' control endpoint. The setup test calls clear(), fills each user's templateHome() and
 * then calls saveDevices(). Each later test copies a user's tree into its own HOME with restore()
 * and posts the records back with importDevices(). The last two throw when the setup left nothing
 * to read.
 */
#include "kelvo_test/filled_homes.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kelvo_test {

namespace fs = std::filesystem;

namespace {

constexpr char kDevices[] = "devices.json";

fs::path userFolder(const std::string &user) { return FilledHomes::folder() / "homes" / user; }

}  // namespace

fs::path FilledHomes::folder() {
  const char *dir = std::getenv("KELVO_FILLED_HOMES");
  // An empty value counts as unset.
  if (dir == nullptr || *dir == '\0')
    throw std::runtime_error("KELVO_FILLED_HOMES is not set: run the program through ctest");
  return dir;
}

void FilledHomes::clear() {
  fs::remove_all(folder());
  fs::create_directories(folder());
}

fs::path FilledHomes::templateHome(const std::string &user) {
  const fs::path home = userFolder(user);
  fs::create_directories(home);
  return home;
}

void FilledHomes::saveDevices(const kelvo::LocalServices &services) {
  const fs::path target = folder() / kDevices;
  // Written under a temporary name and then renamed, so a failed write never leaves a truncated
  // devices.json.
  const fs::path partial = folder() / (std::string(kDevices) + ".partial");
  {
    std::ofstream out(partial, std::ios::trunc);
    out << services.control("GET", "devices").dump();
    if (!out.flush()) throw std::runtime_error("cannot write " + partial.string());
  }
  fs::rename(partial, target);  // whole or not at all
}

void FilledHomes::restore(const std::string &user, const fs::path &home) {
  const fs::path from = userFolder(user);
  if (!fs::is_directory(from))
    throw std::runtime_error("the filled homes hold no user " + user + " (did FilledHomes.Make pass?)");
  // Files already in `home` with the same names are replaced; any others stay.
  fs::copy(from, home, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

void FilledHomes::importDevices(const kelvo::LocalServices &services) {
  std::ifstream in(folder() / kDevices);
  if (!in) throw std::runtime_error("the filled homes hold no device records (did FilledHomes.Make pass?)");
  // Malformed JSON makes the parse throw before anything is posted.
  services.control("POST", "devices", nlohmann::json::parse(in));
}

}  // namespace kelvo_test
