/* The module's objects on its handle table: kinds, names, sharing and the
 * destructors that close children by name. */
#include "core/object.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace skf {

ULONG loginLevel(int loginState) {
  switch (loginState) {
    case kLoginAdmin: return kRightsAdmin;
    case kLoginUser: return kRightsUser;
    default: return kRightsAnyone;
  }
}

void *objectOf(HANDLE h, SkfHandleKind kind) { return Handle_value(toHandle(h), kind); }

Handle enterObject(void *value, HandleDestructor destructor, const char *name, SkfHandleKind kind) {
  Handle h = Handle_new(value, destructor, name, kind);
  if (h == 0) fail(SAR_MEMORYERR);
  return h;
}

ULONG closeAnyHandle(HANDLE h) {
  HandleKind kind = 0;
  /* The database handle is internal: no caller may close it. */
  if (Handle_valueAny(toHandle(h), &kind) == nullptr || kind == kKindDatabase) return SAR_INVALIDHANDLEERR;
  return Handle_close(toHandle(h)) ? SAR_OK : SAR_INVALIDHANDLEERR;
}

namespace {
bool fullName(char out[kHandleNameSize], const char *fmt, const char *a, const char *b, const char *c) {
  int n = c ? std::snprintf(out, kHandleNameSize, fmt, a, b, c) : std::snprintf(out, kHandleNameSize, fmt, a, b);
  return n > 0 && static_cast<size_t>(n) < kHandleNameSize;
}

/* Closes every recorded child by full name; children no longer open are skipped. */
template <class NameOf>
void closeChildren(std::set<std::string> &children, NameOf nameOf) {
  /* Take the set first: a child's destructor must not see a set being walked. */
  std::set<std::string> names;
  names.swap(children);
  for (const std::string &child : names) {
    char full[kHandleNameSize];
    if (nameOf(child.c_str(), full) && Handle_hasName(full)) Handle_closeName(full);
  }
}
/* Enters a child object under its full name and records its bare name in
 * the parent; on failure the object is torn down again. */
template <class Child>
Handle enterChild(std::unique_ptr<Child> obj, const char *bare, const char *full, HandleDestructor destructor,
                  SkfHandleKind kind, std::set<std::string> &siblings) {
  std::strcpy(obj->name, bare); /* the caller checked the length */
  Handle h = enterObject(obj.get(), destructor, full, kind);
  if (h == 0) return 0;
  (void)obj.release(); /* owned by the handle table now */
  siblings.insert(bare);
  return h;
}
}  // namespace

bool appFullName(const SkfDev &dev, const char *app, char out[kHandleNameSize]) {
  return fullName(out, "%s_%s", dev.name, app, nullptr);
}

bool conFullName(const SkfApp &app, const char *con, char out[kHandleNameSize]) {
  return fullName(out, "%s_%s_%s", app.dev->name, app.name, con);
}

void freeDev(void *p) {
  std::unique_ptr<SkfDev> dev(static_cast<SkfDev *>(p));
  closeChildren(dev->apps, [&](const char *app, char *full) { return appFullName(*dev, app, full); });
  /* A device handle closed with SKF_CloseHandle instead of SKF_DisConnectDev
   * leaves its database reference behind, and nothing could reach it once
   * the device is gone: the last device handle drops whatever is left, so
   * the connection closes with it. A reference that SKF_DisConnectDev closed
   * already is refused harmlessly (handle ids are never reused). */
  for (Handle ref : dev->dbRefs) Handle_close(ref);
  Handle_close(dev->db);
}

void freeApp(void *p) {
  std::unique_ptr<SkfApp> app(static_cast<SkfApp *>(p));
  closeChildren(app->cons, [&](const char *con, char *full) { return conFullName(*app, con, full); });
}

void freeCon(void *p) { std::unique_ptr<SkfCon> con(static_cast<SkfCon *>(p)); }

Handle appRef(const SkfDev &dev, const char *app) {
  char full[kHandleNameSize];
  return appFullName(dev, app, full) ? Handle_refName(full) : 0;
}

Handle appNew(SkfDev &dev, int id, const char *app) {
  char full[kHandleNameSize];
  if (std::strlen(app) >= sizeof SkfApp::name || !appFullName(dev, app, full)) {
    fail(SAR_NAMELENERR);
    return 0;
  }
  auto obj = std::make_unique<SkfApp>();
  obj->id = id;
  obj->db = dev.db;
  obj->dev = &dev;
  return enterChild(std::move(obj), app, full, freeApp, kKindApplication, dev.apps);
}

void appCloseByName(SkfDev &dev, const char *app) {
  char full[kHandleNameSize];
  if (appFullName(dev, app, full) && Handle_hasName(full)) Handle_closeName(full);
  dev.apps.erase(app);
}

Handle conRef(const SkfApp &app, const char *con) {
  char full[kHandleNameSize];
  return conFullName(app, con, full) ? Handle_refName(full) : 0;
}

Handle conNew(SkfApp &app, int id, const char *con) {
  char full[kHandleNameSize];
  if (std::strlen(con) >= sizeof SkfCon::name || !conFullName(app, con, full)) {
    fail(SAR_NAMELENERR);
    return 0;
  }
  auto obj = std::make_unique<SkfCon>();
  obj->id = id;
  obj->db = app.db;
  obj->app = &app;
  return enterChild(std::move(obj), con, full, freeCon, kKindContainer, app.cons);
}

void conCloseByName(SkfApp &app, const char *con) {
  char full[kHandleNameSize];
  if (conFullName(app, con, full) && Handle_hasName(full)) Handle_closeName(full);
  app.cons.erase(con);
}

}  // namespace skf
