// A stand-in for the outside renderer, for tests. It speaks the three
// command lines the application uses:
//   render --input F --output-path D --output-format png --set-value $outputsize@N,N --no-report
//   render --input F --input-graph U [--use-preset P] [--set-value ...]... [--input-graph-output ID]...
//          --output-path D --output-name {outputNodeName} --output-format png --no-report
//   info --input F
// and is steered by files in the folder named by SBS_STANDIN_DIR (read on
// every run, so one driver process can see several behaviours):
//   log      each run appends its arguments as one JSON array line
//   pids     each run appends its process id
//   mode     "ok" (default), "hang", "hang-child" (a child process holding
//            stderr hangs too), "fail" (prints "stderr" and exits 3), "chatty"
//            (4 MiB on stderr, then exit 3), "signal" (killed by SIGKILL),
//            "nothing" (exit 0, writes nothing)
//   hang-on  an argument; a run that is given it hangs whatever the mode
//   stderr   the text "fail" prints
//   listing  what "info" prints (a default graph without it)
//   usages   the plain render's usage words, one per line (default:
//            basecolor, normal, roughness)
//   swap     two lines, a file and a target: the next run first replaces
//            the file with a link to the target (a swap after the caller's
//            check), then removes this file
//   input    each run writes here the bytes its --input file holds
// PNG files are real: 1-bit grey images of the asked size.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string dir_file(const char* name) {
  const char* d = std::getenv("SBS_STANDIN_DIR");
  return d ? std::string(d) + "/" + name : std::string();
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void append_line(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << line << "\n";
}

void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

bool write_png(const std::string& path, std::uint32_t size) {
  std::string raw;
  const std::size_t row = (size + 7) / 8;
  raw.reserve((row + 1) * size);
  for (std::uint32_t y = 0; y < size; ++y) {
    raw.push_back(0);
    raw.append(row, static_cast<char>(y % 2 ? 0xAA : 0x55));
  }
  uLongf len = compressBound(raw.size());
  std::string z(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 1) !=
      Z_OK)
    return false;
  z.resize(len);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, size);
  put32(ihdr, size);
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // 1-bit grey, no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << png;
  return out.good();
}

std::string value_after(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return "";
}

std::string stem_of(const std::string& path) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string line = "[";
  for (std::size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + json_string(args[i]);
  append_line(dir_file("log"), line + "]");
  append_line(dir_file("pids"), std::to_string(::getpid()));

  if (std::ifstream swap(dir_file("swap")); swap) {
    std::string file, target;
    std::getline(swap, file);
    std::getline(swap, target);
    std::remove(file.c_str());
    if (::symlink(target.c_str(), file.c_str()) != 0) return 5;
    std::remove(dir_file("swap").c_str());
  }
  if (const std::string in = value_after(args, "--input"); !in.empty()) {
    std::ofstream(dir_file("input"), std::ios::binary | std::ios::trunc) << read_text(in);
  }

  std::string mode = trimmed(read_text(dir_file("mode")));
  const std::string hang_on = trimmed(read_text(dir_file("hang-on")));
  for (const auto& a : args)
    if (!hang_on.empty() && a == hang_on) mode = "hang";
  if (mode == "hang" || mode == "hang-child") {
    if (mode == "hang-child" && ::fork() == 0) {
      append_line(dir_file("pids"), std::to_string(::getpid()));
      for (;;) ::pause();
    }
    for (;;) ::pause();
  }
  if (mode == "signal") ::kill(::getpid(), SIGKILL);
  if (mode == "fail") {
    std::string text = read_text(dir_file("stderr"));
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 3;
  }
  if (mode == "chatty") {
    std::string block(65536, 'x');
    for (int i = 0; i < 64; ++i) std::fwrite(block.data(), 1, block.size(), stderr);
    return 3;
  }
  if (mode == "nothing") return 0;

  if (!args.empty() && args[0] == "info") {
    std::string listing = read_text(dir_file("listing"));
    if (listing.empty())
      listing = "GRAPH-URL pkg://standin/graph\nINPUT roughness FLOAT1\nOUTPUT basecolor baseColor\n";
    std::fwrite(listing.data(), 1, listing.size(), stdout);
    return 0;
  }
  if (args.empty() || args[0] != "render") {
    std::fputs("unknown command\n", stderr);
    return 2;
  }
  const std::string out_dir = value_after(args, "--output-path");
  std::uint32_t n = 9;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--set-value" && args[i + 1].starts_with("$outputsize@"))
      n = static_cast<std::uint32_t>(std::stoul(args[i + 1].substr(12)));
  const std::uint32_t size = 1u << n;
  if (value_after(args, "--output-name") == "{outputNodeName}") {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--input-graph-output" && !write_png(out_dir + "/" + args[i + 1] + ".png", size)) return 4;
    return 0;
  }
  std::string usages = read_text(dir_file("usages"));
  if (usages.empty()) usages = "basecolor\nnormal\nroughness\n";
  std::istringstream words(usages);
  const std::string stem = stem_of(value_after(args, "--input"));
  for (std::string u; std::getline(words, u);)
    if (!u.empty() && !write_png(out_dir + "/" + stem + "_" + u + ".png", size)) return 4;
  return 0;
}
