// Where the client API keeps an application's files: HOME + "/Documents/
// kelvo-sdk/" + the application id, with "logs/" (this library's and the
// SAF library's logs) and "data/" (the SAF library's data) below it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// HOME, or the user's home from the password database when HOME is unset or
// empty; nothing when neither gives a path. A relative HOME is taken against
// the working directory the first time the process meets that value, and
// names that folder for the life of the process, wherever the process moves
// afterwards; another value is taken anew.
std::optional<std::string> homeDirectory();

// HOME/Documents/kelvo-sdk/<appId>, without a trailing "/"; nothing when
// there is no home.
std::optional<std::string> appFolder(std::string_view appId);
