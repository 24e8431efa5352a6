/*
 * Decides whether an image write counts as done and shapes the outcome as JSON. A failed run or a
 * missing confirmation ends in an error, while a failed eject or mount after a confirmed write
 * only adds a warning to a successful result.
 */
#include "burn_completion.hpp"

#include <fmt/format.h>

#include "diskutil.hpp"
#include "text.hpp"

namespace burn_completion {

Json to_json(const BurnResult& r) {
  Json j;
  j["written"] = r.written;
  j["verified"] = r.verified;
  if (r.warning) {
    Json w;
    w["action"] = r.warning->action;
    w["detail"] = r.warning->detail;
    j["warning"] = w;
  } else {
    j["warning"] = nullptr;
  }
  return j;
}

Result<BurnResult> Evidence::finish(const Status& run, bool verify, bool eject, AppHandle& app,
                                    const std::string& disk_id) const {
  if (!run) return fail(run.error());
  if (!written || (verify && !verified)) return fail("Schreib- oder Verifizierungsbestätigung fehlt");

  (void)app.emit("burn_phase", Json("finalizing"));
  std::string verb = eject ? "eject" : "mountDisk";
  auto done = diskutil::run({verb, "/dev/" + disk_id});

  std::optional<std::string> detail;
  if (!done) {
    detail = done.error();
  } else if (!done->status.success()) {
    std::string err_text = text::utf8_lossy(done->err), out_text = text::utf8_lossy(done->out);
    auto err = text::trim(err_text), out = text::trim(out_text);
    // Standard error wins over standard output; with both empty the text is built from the verb
    // and the exit status, so this branch cannot leave the detail blank.
    detail = !err.empty()   ? std::string(err)
             : !out.empty() ? std::string(out)
                            : fmt::format("{}: {}", verb, done->status.describe());
  }

  BurnResult result;
  result.written = true;
  result.verified = verified && verify;
  if (detail) result.warning = CompletionWarning{eject ? "eject" : "mount", *detail};
  return result;
}

}  // namespace burn_completion
