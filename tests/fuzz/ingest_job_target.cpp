// Ingest job files: the input lies as a job file in a chip's ingest folder
// and is loaded the way the job list loads it. A job that loads is written
// in its stored form, which must read back as the same job. The same bytes
// go through the reader of the start request.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "app_fuzz_support.h"
#include "ingest/job_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovel;
  const auto dir = fuzz::scratch_dir("ingest_job") / "ingest";
  fuzz::reset_dir(dir);
  {
    std::ofstream out(dir / "job-1.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (const auto& job : ingest::load_ingest_jobs(dir)) {
    auto once = ingest::render_ingest_job(job);
    if (!once) continue;
    auto tree = to_pretty(ingest::to_json(job));
    if (!tree || *tree != *once) fuzz::round_trip_broken("ingest job", "stored form is not the record's pretty text");
    auto json = parse_json_strict(*once);
    if (!json) fuzz::round_trip_broken("ingest job", json.error());
    auto back = ingest::read_ingest_job(*json);
    if (!back) fuzz::round_trip_broken("ingest job", back.error());
    auto twice = ingest::render_ingest_job(*back);
    if (!twice || *twice != *once) fuzz::round_trip_broken("ingest job", "second write differs");
  }
  if (auto json = parse_json_strict(std::string_view(reinterpret_cast<const char*>(data), size))) {
    (void)ingest::read_ingest_start_req(*json);
  }
  return 0;
}
