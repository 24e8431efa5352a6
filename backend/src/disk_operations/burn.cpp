/*
 * Writes an image, plain or xz-compressed, to a drive and optionally verifies it. burn_blocking
 * settles the target, the image size and the fit before it unmounts anything, then runs the
 * supervisor job. During the run the line handler records the success markers in an Evidence
 * object and reports progress. Afterwards that evidence, together with the run's status, decides
 * the result, so a marker that never came is visible to the final judgement.
 */
#include "burn.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "disks.hpp"
#include "image_inspection.hpp"
#include "process_runner/process_runner.hpp"
#include "progress.hpp"
#include "supervisor_lines.hpp"
#include "target_safety.hpp"
#include "text.hpp"
#include "tools.hpp"

namespace burn {
namespace {

constexpr const char* TOO_LARGE = "Leeres oder zu großes Image";

// The size is the number of bytes that will reach the drive, so for an xz image it is the unpacked
// length and not that of the file.
struct ImageSize {
  uint64_t size = 0;
  std::string xz_path;  // empty for a plain image
};

Result<ImageSize> image_size(const std::string& path) {
  struct stat st;
  // c_str() would end at an embedded NUL, and stat would then examine a shorter path than the one
  // given.
  if (path.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  auto compressed = image_inspection::is_xz_compressed(path);
  if (!compressed) return fail(compressed.error());
  if (!*compressed) return ImageSize{static_cast<uint64_t>(st.st_size), {}};
  auto xz = tools::get_fixed_xz_path();
  if (!xz) return fail("XZ fehlt (brew install xz)");
  auto size = image_inspection::xz_uncompressed_size(*xz, path);
  // A compressed image is measured unpacked: a 1 GB file that expands to 6 GB is later refused for
  // a 4 GB drive, although the file itself would fit.
  if (!size) return fail(size.error());
  return ImageSize{*size, *xz};
}

}  // namespace

MapJson burn_job(const std::string& disk_id, const std::string& source, uint64_t size, bool verify,
                 const std::string& xz_path, uint32_t uid, uint32_t gid) {
  MapJson job;
  job["device"] = "/dev/r" + disk_id;
  job["gid"] = gid;
  job["mode"] = "burn";
  job["size"] = size;
  job["source"] = source;
  job["uid"] = uid;
  job["verify"] = verify;
  // The key is present in every job: null for a plain image, the path of the xz tool for a
  // compressed one.
  job["xz"] = xz_path.empty() ? MapJson() : MapJson(xz_path);
  return job;
}

void LineHandler::operator()(std::string_view line) {
  // The markers must match the entire line. They only set evidence; whether the burn succeeded is
  // not decided here, and a line that fits no branch is dropped.
  if (line == "WRITE_SUCCESS") {
    evidence_.written = true;
    if (verify_) (void)app_.emit("burn_phase", Json("verifying"));
  } else if (line == "VERIFY_SUCCESS") {
    evidence_.verified = true;
  } else if (auto bytes = supervisor_lines::progress(line, "BYTES")) {
    auto p = text::percent_of(bytes->count, size_);
    progress::emit_progress(app_, p, "SCHREIBEN: " + std::to_string(p) + "%", "burn");
  } else if (auto verified = supervisor_lines::progress(line, "VERIFY")) {
    // Verification counts from zero against the same size, so the page sees the percentage run
    // through a second time under another label.
    auto p = text::percent_of(verified->count, size_);
    progress::emit_progress(app_, p, "VERIFIZIEREN: " + std::to_string(p) + "%", "burn");
  }
}

Result<burn_completion::BurnResult> burn_blocking(AppHandle& app, const Request& request, operations::Guard guard) {
  (void)guard;  // held until the body returns, after the eject or remount
  const auto& disk = request.disk_id;
  // One read of the disk's facts serves the target check and the size.
  auto info = target_safety::writable_target_info(disk);
  if (!info) return fail(info.error());
  auto image = image_size(request.iso_path);
  if (!image) return fail(image.error());
  if (image->size == 0) return fail(TOO_LARGE);
  auto disk_size = disks::disk_size_from_info(*info);
  if (!disk_size) return fail(disk_size.error());
  // An image exactly as large as the drive is allowed.
  if (image->size > *disk_size) return fail(TOO_LARGE);
  // The runner's device gate proves the unmount right before the raw write.
  if (auto ok = target_safety::unmount_disk(disk); !ok) return fail(ok.error());

  (void)app.emit("burn_phase", Json("writing"));
  burn_completion::Evidence evidence;
  LineHandler handler(evidence, request.verify, app, image->size);
  auto job = burn_job(disk, request.iso_path, image->size, request.verify, image->xz_path, ::getuid(), ::getgid());
  // std::ref makes the runner call this very handler instead of a copy of it.
  auto run = process_runner::run(job, request.password, CANCEL_BURN, std::ref(handler));
  // The run's status is not tested first: a failed or cancelled run goes through finish as well,
  // with whatever evidence it had gathered.
  auto result = evidence.finish(run, request.verify, request.eject, app, disk);
  // Refusals before the "writing" phase return without any phase event, so "error" is sent only
  // after "writing" was announced.
  if (!result) (void)app.emit("burn_phase", Json("error"));
  return result;
}

Result<Json> burn_iso_command(AppHandle& app, const Args& args) {
  auto a = args.decode<std::string, std::string, std::string, bool, bool>("isoPath", "diskId", "password", "verify",
                                                                         "eject");
  if (!a) return fail(a.error());
  Request request{std::get<0>(*a), std::get<1>(*a), std::get<2>(*a), std::get<3>(*a), std::get<4>(*a)};
  auto result = operations::run_long_running<burn_completion::BurnResult>(
      app, request.disk_id, CANCEL_BURN, operations::Start::clear_then_announce,
      [&](operations::Guard guard) { return burn_blocking(app, request, std::move(guard)); });
  if (!result) return fail(result.error());
  return burn_completion::to_json(*result);
}

}  // namespace burn
