// A builder served to two RPC callers at once, as a peer may call it: one
// runs it while the other prepares and cancels.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "vardex/core.h"

namespace vtest {

// Holds the first caller of Enter until Open; once open, Enter returns at
// once. The waits are bounded, so a broken test ends.
class Gate {
 public:
  void Enter();
  // True once a caller has entered, within limit.
  bool AwaitEntered(std::chrono::milliseconds limit);
  void Open();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool entered_ GUARDED_BY(mu_) = false;
  bool open_ GUARDED_BY(mu_) = false;
};

// Serves builder to two RPC connections. The first prepares it with raws
// and runs it with a Ui and a cache whose every call enters gate; once the
// run is held there (the builder's own seam may enter the gate first), the
// second calls Prepare, which must not return while the run goes on, and
// Cancel, which must reach the run. Then the gate opens; the run, the
// Prepare and the Cancel must all end. Cache paths lie below cache_dir.
void ExpectPrepareWaitsForRun(const std::shared_ptr<vardex::Builder>& builder, const std::vector<vardex::Value>& raws,
                              Gate& gate, const std::string& cache_dir);

}  // namespace vtest
