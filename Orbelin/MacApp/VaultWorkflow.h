// The program's three file operations and its crypto-service check: seal a
// file for the signed-in user ("encrypt"), open a container ("decrypt"),
// and make a copy of a file or a container for another registered user
// ("share"). Around every seal and open it talks to the business back end:
// permission before an open, every container registered ("publish"),
// every open reported. Each key comes from a crypto-service session opened
// for one sealing or one opening and closed right after it.
//
// Runs only on the program's worker queue, one call at a time.
//
// Temporary files live in the program's own folder (tempDir, 0700), are
// created exclusively with mode 0600 and never followed through a link, and
// are removed on every path; results keep that mode. The output folders it
// makes are 0700 too (makeOwnFolder).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "BusinessClient.h"
#include "WujApiTable.h"

namespace orbelin {

class WujSession;

struct ProbeResult {
  bool ready = false;   // the back end now counts the user as verified
  bool retry = false;   // the failure is temporary; the page may offer to try again
  std::string message;  // empty on success
};

class VaultWorkflow {
 public:
  using path = std::filesystem::path;

  // The platform tag of this build, for the program to pass as platformTag.
  static constexpr const char* hostPlatformTag = "linux";

  // platformTag starts every probe detail ("linux_joined", "linux_0x00D00002").
  VaultWorkflow(BusinessClient& api, std::string platformTag, path tempDir, const WujApi& wuj = WujApi::exports());

  // The crypto-service check: reports the outcome with observe. Throws only
  // what observe throws.
  ProbeResult probe();

  // action "encrypt", "decrypt" or "share"; returns the file produced (the
  // new container, or the opened plain file). recipientEmail is for "share".
  path run(const std::string& action, const path& inputURL, const path& outputDir,
           const std::optional<std::string>& recipientEmail);

  // A new temporary file name in tempDir ("orbel-<UUID>.tmp"); not created.
  path tempURL() const;

  // A name in folder that does not exist yet: preferredName, else
  // "base (i).ext" for i = 1..999, else "<UUID>-" + preferredName.
  static path uniqueOutputURL(const path& folder, const std::string& preferredName);

  // Makes folder, a folder of the program's own (for sealed, opened or
  // shared files, or its state), with mode 0700 from the start: mkdir gives
  // it that mode, so that no other user can list it even for a moment. Its
  // missing parents get the default mode, and a folder that is there keeps
  // its own. False, with the reason in error, when it cannot be made or
  // something that is not a folder is there.
  static bool makeOwnFolder(const path& folder, std::error_code& error);
  // The same; throws std::filesystem::filesystem_error.
  static void makeOwnFolder(const path& folder);

  // Puts a finished file in its place, replacing what is there (for names
  // that are fresh file ids). Across file systems it copies into a file
  // beside the target that has no name until it is complete (or, where the
  // file system has no unnamed files, into a hidden part file
  // ".orbel-<UUID>.part" that the copy holds locked), flushes it and gives
  // it the target's name. Each copy first removes the part files in the
  // target's folder that no copy holds.
  static void atomicMove(const path& from, const path& to);

  // Tests only, for the whole process: how a move across file systems
  // copies. namedPart takes the part file even where the file system has
  // unnamed files; afterBlock runs after each block of the copy is written.
  struct CopySeams {
    bool namedPart = false;
    std::function<void()> afterBlock;
  };
  static void setCopySeams(CopySeams seams);

  // Removes temporary files left behind by a process that was killed
  // mid-operation; run at start-up.
  void removeStale() const;

  // Tests only: runs after an opened file's target name is chosen, right
  // before the file is moved there.
  void setBeforeMoveHook(std::function<void(const path&)> hook) { beforeMove_ = std::move(hook); }

 private:
  struct Snapshot;
  struct SealedCopy;
  class TempFile;

  Snapshot signedIn() const;
  std::string currentAccount() const;
  std::shared_ptr<WujSession> openSession() const;
  SealedCopy sealCopy(const path& source, const path& folder, const std::string& name, const std::string& peer);
  path publishAndPlace(SealedCopy& copy, BusinessClient::Map publish);
  // Opens a container; with a recipient (id, account) it seals the
  // plaintext again for them instead of placing it.
  path open(const path& input, const path& outputDir,
            const std::optional<std::pair<std::string, std::string>>& recipient);
  path share(const Snapshot& user, const path& input, const path& outputDir,
             const std::optional<std::string>& recipientEmail);
  path placeOpened(TempFile& plain, const path& outputDir, const std::string& name);
  TempFile createTemp() const;

  BusinessClient& api_;
  std::string platformTag_;
  path tempDir_;
  const WujApi* wuj_;
  std::function<void(const path&)> beforeMove_;
};

}  // namespace orbelin
