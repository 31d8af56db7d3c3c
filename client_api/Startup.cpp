// The one place that builds the library's process-wide objects, in order,
// while the library loads: the logging storage first (so that any
// constructor may log), then the SAF adapter, the cache centre, the power
// manager and the session manager. None of them is ever destroyed: a
// device-monitor thread of the SAF library may still call in while the
// process exits.
#include <easylogging++.h>

#include <memory>

#include "CacheCenter.h"
#include "PowerMgr.h"
#include "SafApi/SafApiHelper.h"
#include "Singleton.h"
#include "WujManger/LocalServerMgr.h"

// easylogging++'s storage pointer, set below. INITIALIZE_EASYLOGGINGPP would
// make a storage that is destroyed at exit while a device-monitor thread may
// still log; this one is held by a pointer that is never freed.
INITIALIZE_NULL_EASYLOGGINGPP

namespace {

struct Startup {
  Startup() {
    static auto *const storage = new el::base::type::StoragePointer(
        std::make_shared<el::base::Storage>(std::make_shared<el::base::DefaultLogBuilder>()));
    el::Helpers::setStorage(*storage);
    Singleton<CSafApiHelper>::Instance();
    Singleton<CCacheCenter>::Instance();
    Singleton<CPowerMgr>::Instance();
    Singleton<CLocalServerMgr>::Instance();
  }
};

const Startup g_Startup;

}  // namespace
