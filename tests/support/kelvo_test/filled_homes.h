// Users whose soft module is filled once per test program and reused by
// every test of it, so that no test pays a whole fill.
//
// The program's test "FilledHomes.Make" (a CTest FIXTURES_SETUP test that
// kelvo_test(... FILLED_HOMES) adds) runs each user's fill with HOME set to
// FilledHomes::templateHome(user), then calls saveDevices(): the template is
// then the users' HOME trees and the stand-in's device records
// ("GET /__ctl/devices"). A test copies a user's tree into its own HOME with
// restore() and gives its own stand-in the records with importDevices();
// the records keep their used positions, so the copied trees and the
// records agree.
#pragma once

#include <filesystem>
#include <string>

#include "local_services_launcher.h"

namespace kelvo_test {

class FilledHomes {
 public:
  // The template's folder: KELVO_FILLED_HOMES, which CTest sets for the
  // program's tests. Throws when it is not set.
  static std::filesystem::path folder();

  // Empties the template's folder, for the fill to start again.
  static void clear();
  // The HOME folder of `user` inside the template (created).
  static std::filesystem::path templateHome(const std::string &user);
  // Keeps the instance's device records beside the HOME trees.
  static void saveDevices(const kelvo::LocalServices &services);

  // Copies the tree of `user` into `home` (which exists); throws when the
  // template has no such user.
  static void restore(const std::string &user, const std::filesystem::path &home);
  // Gives the instance the template's device records.
  static void importDevices(const kelvo::LocalServices &services);
};

}  // namespace kelvo_test
