// Makes the committed incomplete device databases again: each a device
// whose creation an older build stopped part way, when every statement of
// it was a transaction of its own. skfscm_NoSysparam.db lacks the sysparam
// table; skfscm_NoSerial.db has it, without the SerialNumber row. Both are
// written into OUT-DIR, which must not hold them yet.
//
//   skf_make_incomplete_fixtures OUT-DIR
#include <cstdio>

#include "core/object.h"
#include "db/middleware.h"
#include "db/tool.h"

namespace {

using namespace skf::db;

bool make(const char *dir, const char *name, const char *undo) {
  if (!creatDev(dir, name)) return false;
  Handle db = connectDev(dir, name);
  bool done = db != 0 && execSql(connectionOf(db)->db, undo);
  if (db != 0) Handle_close(db);
  if (!done) std::fprintf(stderr, "%s failed\n", name);
  return done;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT-DIR\n", argv[0]);
    return 2;
  }
  if (!make(argv[1], "NoSysparam", "DROP TABLE sysparam") ||
      !make(argv[1], "NoSerial", "DELETE FROM sysparam WHERE name = 'SerialNumber'"))
    return 1;
  std::printf("%s/skfscm_NoSysparam.db\n%s/skfscm_NoSerial.db\n", argv[1], argv[1]);
  return 0;
}
