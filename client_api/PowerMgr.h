// Power events (sleep and wake) have no behaviour on this platform; the
// class keeps the place the session start notifies.
#pragma once

class CPowerMgr {};
