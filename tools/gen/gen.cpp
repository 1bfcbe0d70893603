// Build tool: turns the configuration, the permission manifest, the capability, the icon, the
// update key, the root certificates, the scripts and the built page into C++ sources that carry
// them. Writes a file only when its text changes, so an unchanged input rebuilds nothing.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/asset_table.h"
#include "shell/file_write.h"
#include "shell/semver.h"
#include "text/codec.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Brotli settings: best ratio; the window stays at the default so a decoder needs at most 4 MiB.
constexpr int kQuality = 11;
constexpr int kWindow = BROTLI_DEFAULT_WINDOW;

std::vector<fs::path> g_inputs;  // everything read, for the depfile

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw Failure("cannot read " + p.string());
  std::ostringstream ss;
  ss << f.rdbuf();
  g_inputs.push_back(p);
  return ss.str();
}

std::optional<std::string> read_optional(const fs::path& p) {
  g_inputs.push_back(p.parent_path());  // its appearance changes the folder
  if (!fs::is_regular_file(p)) return std::nullopt;
  return read_file(p);
}

json read_json(const fs::path& p) {
  try {
    return json::parse(read_file(p));
  } catch (const json::exception& e) {
    throw Failure(p.string() + ": " + e.what());
  }
}

// A file of this tool's own (its output or cache): not an input, so not in the depfile.
std::string read_own_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces `p` only when the text differs.
void write_if_changed(const fs::path& p, const std::string& text) {
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) {
    if (read_own_file(p) == text) return;
  }
  // A build stopped halfway leaves the old file whole, never a part of the new one.
  shell::Status written = shell::replace_file(p, text, 0644);
  if (!written) throw Failure(written.error());
}

std::string sha256_hex(std::string_view data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return text::hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

std::string base64(std::string_view data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  if (size_t rest = data.size() - i) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(data[i + 1])) << 8 : 0);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// A C++ string literal; octal escapes never run into a following digit.
std::string literal(std::string_view s) {
  std::string out = "\"";
  size_t line = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = uint8_t(s[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x20 && c < 0x7F && c != '?') {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
    if (c == '\n' || ++line >= 160) {
      if (i + 1 < s.size()) out += "\"\n    \"";
      line = 0;
    }
  }
  return out + "\"";
}

std::string view_of(std::string_view s) {
  return "std::string_view(" + literal(s) + ", " + std::to_string(s.size()) + ")";
}

std::string string_list(const std::vector<std::string>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + literal(v[i]);
  return out + "}";
}

std::string escape_dep(const std::string& p) {
  std::string out;
  for (char c : p) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

// ---- permissions and the allow-list ----

struct Perm {
  std::string id;
  std::vector<std::string> allow, deny;
};

std::vector<Perm> read_permissions(const fs::path& file) {
  json j = read_json(file);
  std::vector<Perm> out;
  for (const json& p : j.at("permissions")) {
    Perm perm{p.at("identifier").get<std::string>(), {}, {}};
    const json& cmds = p.at("commands");
    if (cmds.contains("allow")) perm.allow = cmds["allow"].get<std::vector<std::string>>();
    if (cmds.contains("deny")) perm.deny = cmds["deny"].get<std::vector<std::string>>();
    out.push_back(std::move(perm));
  }
  return out;
}

std::vector<fs::path> json_files(const fs::path& dir) {
  g_inputs.push_back(dir);
  if (!fs::is_directory(dir)) throw Failure("missing folder " + dir.string());
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// The built-in roots: a folder of one-certificate .crt files (Debian's Mozilla set), joined in
// name order. A missing or empty list fails the build rather than leave the account's requests
// trusting nothing, or whatever the machine trusts.
std::string read_roots(const fs::path& dir) {
  g_inputs.push_back(dir);
  if (!fs::is_directory(dir)) throw Failure("the built-in roots " + dir.string() + " are not a folder of .crt files");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".crt") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string roots;
  for (const fs::path& f : files) {
    std::string pem = read_file(f);
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) throw Failure(f.string() + " holds no PEM certificate");
    roots += pem;
    if (roots.back() != '\n') roots += '\n';
  }
  if (roots.empty()) throw Failure("the built-in roots " + dir.string() + " hold no .crt file");
  return roots;
}

struct Acl {
  std::string command;
  std::vector<std::string> windows;
  bool local = true;
};

// ---- the page ----

struct PageFile {
  std::string key;
  fs::path path;
  std::string compressed;
};

std::string compress(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(kQuality, kWindow, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw Failure("Brotli compression failed");
  out.resize(size);
  return out;
}

// The page's files by key ("/index.html"), in key order, not yet compressed.
std::vector<PageFile> list_page(const fs::path& dir) {
  if (!fs::is_directory(dir))
    throw Failure("page folder " + dir.string() +
                  " not found: build the page first (cd page && npm run build)");
  std::vector<PageFile> files;
  g_inputs.push_back(dir);
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) {
      g_inputs.push_back(it->path());
    } else if (it->is_regular_file()) {
      std::string key = "/" + it->path().lexically_relative(dir).generic_string();
      files.push_back({key, it->path(), {}});
    }
  }
  if (files.empty())
    throw Failure("page folder " + dir.string() + " is empty: build the page first (cd page && npm run build)");
  std::sort(files.begin(), files.end(), [](const PageFile& a, const PageFile& b) { return a.key < b.key; });
  if (std::none_of(files.begin(), files.end(), [](const PageFile& f) { return f.key == "/index.html"; }))
    std::cerr << "tolven_gen: warning: " << dir.string() << " has no index.html; the app will answer 500\n";
  return files;
}

// The cache's name for the compressed form of `data` at these settings.
std::string cache_name(const std::string& data) {
  return sha256_hex(data) + "-q" + std::to_string(kQuality) + "w" + std::to_string(kWindow) + ".br";
}

std::string compress_cached(const std::string& data, const fs::path& cached) {
  std::string blob;
  if (fs::is_regular_file(cached)) blob = read_own_file(cached);
  if (blob.empty()) {
    blob = compress(data);
    write_if_changed(cached, blob);
  }
  return blob;
}

// Shared by the compressing threads: the input list and the cache names in use.
struct CompressJob {
  CompressJob(std::vector<PageFile>& f, const fs::path& dir) : files(f), cache_dir(dir) {}
  std::vector<PageFile>& files;
  const fs::path& cache_dir;
  std::mutex m;
  std::set<std::string> used;
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
};

void compress_file(CompressJob& job, PageFile& file) {
  std::string data;
  {
    std::lock_guard lk(job.m);
    data = read_file(file.path);
  }
  std::string name = cache_name(data);
  std::string blob = compress_cached(data, job.cache_dir / name);
  std::lock_guard lk(job.m);
  job.used.insert(name);
  file.compressed = std::move(blob);
}

void compress_files(CompressJob& job) {
  for (size_t i; (i = job.next++) < job.files.size();) {
    try {
      compress_file(job, job.files[i]);
    } catch (...) {
      std::lock_guard lk(job.m);
      if (!job.failure) job.failure = std::current_exception();
    }
  }
}

// Compressing the largest files takes long: up to four threads, and results kept by content
// so a rebuild reuses them. Cached results no file uses any more are removed.
void compress_page(std::vector<PageFile>& files, const fs::path& cache_dir) {
  fs::create_directories(cache_dir);
  CompressJob job{files, cache_dir};
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n; ++t) threads.emplace_back([&job] { compress_files(job); });
  for (auto& t : threads) t.join();
  if (job.failure) std::rethrow_exception(job.failure);
  for (const auto& e : fs::directory_iterator(cache_dir))
    if (!job.used.count(e.path().filename().string())) fs::remove(e.path());
}

std::vector<PageFile> read_page(const fs::path& dir, const fs::path& cache_dir) {
  std::vector<PageFile> files = list_page(dir);
  compress_page(files, cache_dir);
  return files;
}

// Seeds and slot order of a minimal perfect hash over the keys (hash and displace).
std::pair<std::vector<uint32_t>, std::vector<size_t>> perfect_hash(const std::vector<PageFile>& files) {
  namespace at = tolven_studio_lib::asset_table;
  size_t n = files.size();
  std::vector<std::vector<size_t>> buckets(n);
  for (size_t i = 0; i < n; ++i) buckets[at::hash(files[i].key, 0) % n].push_back(i);
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });
  std::vector<uint32_t> seeds(n, 0);
  std::vector<size_t> slot_of(n, SIZE_MAX);  // slot -> file
  for (size_t b : order) {
    if (buckets[b].empty()) break;
    for (uint32_t seed = 1;; ++seed) {
      if (seed > 50'000'000) throw Failure("no perfect hash found for the page's file names");
      std::vector<size_t> slots;
      bool ok = true;
      for (size_t f : buckets[b]) {
        size_t s = at::hash(files[f].key, seed) % n;
        if (slot_of[s] != SIZE_MAX || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          ok = false;
          break;
        }
        slots.push_back(s);
      }
      if (!ok) continue;
      for (size_t k = 0; k < slots.size(); ++k) slot_of[slots[k]] = buckets[b][k];
      seeds[b] = seed;
      break;
    }
  }
  return {seeds, slot_of};
}

// ---- the icon ----

std::string icon_rgba(const fs::path& png) {
  g_inputs.push_back(png);
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), &err);
  if (!pb) {
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    throw Failure("cannot decode " + png.string() + ": " + msg);
  }
  if (!gdk_pixbuf_get_has_alpha(pb)) {
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    g_object_unref(pb);
    pb = with_alpha;
  }
  int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  if (w != 32 || h != 32 || gdk_pixbuf_get_bits_per_sample(pb) != 8 || gdk_pixbuf_get_n_channels(pb) != 4) {
    g_object_unref(pb);
    throw Failure(png.string() + " must be a 32x32 picture with 8-bit channels");
  }
  const guint8* px = gdk_pixbuf_read_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  std::string out;
  for (int y = 0; y < h; ++y) out.append(reinterpret_cast<const char*>(px + y * stride), size_t(w) * 4);
  g_object_unref(pb);
  return out;
}

// ---- output ----

std::string asm_string(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// An assembler block that pulls a file in as a hidden, 16-byte aligned symbol.
void write_incbin(std::ostream& o, const char* sym, const fs::path& p) {
  o << "    \".balign 16\\n\"\n"
    << "    \".globl " << sym << "\\n.hidden " << sym << "\\n.type " << sym << ", @object\\n\"\n"
    << "    \"" << sym << ":\\n\"\n"
    << "    \".incbin \\\"" << asm_string(asm_string(p.string())) << "\\\"\\n\"\n"
    << "    \".size " << sym << ", . - " << sym << "\\n\"\n";
}

void write_embedded_data(std::ostream& o, const fs::path& blob_path, const fs::path& roots_path) {
  o << "// The compressed page and the root certificates, straight into read-only data.\n"
    << "__asm__(\n"
    << "    \".pushsection .rodata.tolven_page,\\\"a\\\",@progbits\\n\"\n";
  write_incbin(o, "tolven_page_blob", blob_path);
  write_incbin(o, "tolven_roots_pem", roots_path);
  o << "    \".byte 0\\n\"\n"
    << "    \".popsection\\n\");\n\n"
    << "extern \"C\" __attribute__((visibility(\"hidden\"))) const char tolven_page_blob[];\n"
    << "extern \"C\" __attribute__((visibility(\"hidden\"))) const char tolven_roots_pem[];\n\n";
}

// The files in hash-slot order, each a view into the blob, and the hash's seeds.
void write_asset_table(std::ostream& o, const std::vector<PageFile>& files) {
  auto [seeds, slot_of] = perfect_hash(files);
  std::vector<size_t> offsets(files.size());
  for (size_t i = 0, off = 0; i < files.size(); off += files[i].compressed.size(), ++i) offsets[i] = off;
  o << "constexpr size_t kCount = " << files.size() << ";\n"
    << "const Asset kSlots[kCount] = {\n";
  for (size_t s = 0; s < files.size(); ++s) {
    size_t f = slot_of[s];
    o << "    {" << view_of(files[f].key) << ", std::string_view(tolven_page_blob + " << offsets[f] << ", "
      << files[f].compressed.size() << ")},\n";
  }
  o << "};\nconst uint32_t kSeeds[kCount] = {";
  for (size_t i = 0; i < seeds.size(); ++i) o << (i % 16 ? " " : "\n    ") << seeds[i] << ",";
  o << "\n};\n";
}

std::string assets_source(const std::vector<PageFile>& files, const fs::path& blob_path,
                          const std::string& blob, const fs::path& roots_path, const std::string& roots) {
  std::ostringstream o;
  o << "// Generated at build time from the built page; edits are overwritten.\n"
    << "// contents " << sha256_hex(blob) << " roots " << sha256_hex(roots) << "\n"
    << "#include <cstdint>\n\n#include \"app/asset_table.h\"\n#include \"app/context.h\"\n\n";
  write_embedded_data(o, blob_path, roots_path);
  o << "namespace tolven_studio_lib {\nnamespace {\n\n";
  write_asset_table(o, files);
  o << "\n}  // namespace\n\n"
    << "const Asset* find_embedded_asset(std::string_view key) {\n"
    << "  return asset_table::find(kSlots, kSeeds, kCount, key);\n}\n\n"
    << "std::span<const Asset> embedded_assets() { return {kSlots, kCount}; }\n\n"
    << "std::string_view embedded_roots_pem() { return std::string_view(tolven_roots_pem, "
    << roots.size() << "); }\n\n"
    << "}  // namespace tolven_studio_lib\n";
  return o.str();
}

struct Settings {
  std::map<std::string, std::string> args;
  std::string get(const std::string& k) const {
    auto it = args.find(k);
    if (it == args.end()) throw Failure("missing --" + k);
    return it->second;
  }
  std::string get_or(const std::string& k, const std::string& d) const {
    auto it = args.find(k);
    return it == args.end() ? d : it->second;
  }
};

// A build may stand in for another release (end-to-end update tests build one).
std::string release_version(const Settings& s, const json& conf) {
  const std::string version_override = s.get_or("version", "");
  const std::string version_text =
      version_override.empty() ? conf.at("version").get<std::string>() : version_override;
  if (!shell::parse_semver(version_text)) throw Failure("version \"" + version_text + "\" is not a semantic version");
  return version_text;
}

// The application's permission manifest: every .json file of the folder.
std::vector<Perm> read_app_permissions(const fs::path& dir) {
  std::vector<Perm> perms;
  for (const fs::path& f : json_files(dir))
    for (Perm& p : read_permissions(f)) perms.push_back(std::move(p));
  return perms;
}

using PermIndex = std::map<std::string, const Perm*>;

PermIndex index_permissions(const std::vector<Perm>& app_perms, const std::vector<Perm>& shell_perms) {
  PermIndex by_id;
  for (const auto* list : {&app_perms, &shell_perms})
    for (const Perm& p : *list)
      if (!by_id.emplace(p.id, &p).second) throw Failure("permission \"" + p.id + "\" is defined twice");
  return by_id;
}

// One capability file's grants, added to the allow-list.
void grant_capability(const fs::path& f, const PermIndex& by_id, std::vector<Acl>& acl) {
  json cap = read_json(f);
  auto windows = cap.at("windows").get<std::vector<std::string>>();
  bool local = cap.value("local", true);
  for (const std::string& id : cap.at("permissions").get<std::vector<std::string>>()) {
    auto it = by_id.find(id);
    if (it == by_id.end()) throw Failure(f.string() + ": unknown permission \"" + id + "\"");
    if (!it->second->deny.empty()) throw Failure(f.string() + ": denying permissions are not granted");
    for (const std::string& cmd : it->second->allow) {
      auto same = std::find_if(acl.begin(), acl.end(), [&](const Acl& a) { return a.command == cmd; });
      if (same != acl.end()) throw Failure(f.string() + ": command \"" + cmd + "\" granted twice");
      acl.push_back({cmd, windows, local});
    }
  }
}

// Capabilities resolved into the allow-list: one entry per granted command.
std::vector<Acl> resolve_capabilities(const fs::path& dir, const PermIndex& by_id) {
  std::vector<Acl> acl;
  for (const fs::path& f : json_files(dir)) grant_capability(f, by_id, acl);
  return acl;
}

// The first bundle icon is also the default window icon.
std::string window_icon(const json& conf, const fs::path& config_dir) {
  const json& bundle = conf.at("bundle");
  fs::path icon_base = config_dir / bundle.value("iconBase", ".");
  return icon_rgba((icon_base / bundle.at("icon").at(0).get<std::string>()).lexically_normal());
}

// What the build reads besides the page, in the order it reads them.
struct Inputs {
  std::string version_text;
  std::vector<Perm> app_perms;
  std::vector<Acl> acl;
  std::string icon, pubkey, roots, extra_roots, bridge, ipc;
};

Inputs read_inputs(const Settings& s, const json& conf, const fs::path& config_dir) {
  Inputs in;
  in.version_text = release_version(s, conf);
  const json& shell_conf = conf.at("shell");
  in.app_perms = read_app_permissions(config_dir / shell_conf.at("permissions").get<std::string>());
  std::vector<Perm> shell_perms = read_permissions(s.get("shell-permissions"));
  in.acl = resolve_capabilities(config_dir / shell_conf.at("capabilities").get<std::string>(),
                                index_permissions(in.app_perms, shell_perms));
  in.icon = window_icon(conf, config_dir);
  // Update key: the whole minisign public-key file, as standard base64.
  in.pubkey = base64(read_file(s.get("pubkey")));
  in.roots = read_roots(s.get("roots"));
  if (!s.get_or("extra-roots", "").empty())
    in.extra_roots = read_optional(s.get("extra-roots")).value_or("");
  in.bridge = read_optional(s.get("bridge")).value_or("");
  in.ipc = read_optional(s.get("ipc")).value_or("");
  return in;
}

struct EmbeddedPage {
  fs::path dir;
  size_t files = 0;
  size_t compressed_bytes = 0;
};

// The page and the roots into out_dir, with the source that embeds them.
EmbeddedPage embed_page(const Settings& s, const json& conf, const fs::path& config_dir, const fs::path& out_dir,
                        const std::string& roots) {
  fs::path page_dir = s.get_or("page-dir", "");
  if (page_dir.empty()) page_dir = config_dir / conf.at("build").at("frontendDist").get<std::string>();
  page_dir = fs::absolute(page_dir).lexically_normal();
  fs::create_directories(out_dir);
  std::vector<PageFile> files = read_page(page_dir, out_dir / "brotli-cache");
  std::string blob;
  for (const PageFile& f : files) blob += f.compressed;

  const fs::path blob_path = fs::absolute(out_dir / "page.bin");
  const fs::path roots_path = fs::absolute(out_dir / "roots.pem");
  write_if_changed(blob_path, blob);
  write_if_changed(roots_path, roots);
  write_if_changed(out_dir / "assets_data.cpp", assets_source(files, blob_path, blob, roots_path, roots));
  return {page_dir, files.size(), blob.size()};
}

void write_context_start(std::ostream& o, const std::string& icon) {
  o << "// Generated at build time from the configuration; edits are overwritten.\n"
    << "#include <stdexcept>\n\n#include \"app/context.h\"\n#include \"shell/semver.h\"\n\n"
    << "namespace tolven_studio_lib {\n\nstd::string_view embedded_roots_pem();\n\n"
    << "namespace {\nconst std::array<uint8_t, 4096> kIcon = {";
  for (size_t i = 0; i < icon.size(); ++i) o << (i % 16 ? " " : "\n    ") << unsigned(uint8_t(icon[i])) << ",";
  o << "\n};\n}  // namespace\n\n"
    << "std::shared_ptr<const AppContext> build_context() {\n"
    << "  auto app = std::make_shared<AppContext>();\n"
    << "  shell::Context* c = &app->shell;\n";
}

// Names, version and schemes.
void write_identity(std::ostream& o, const json& conf, const std::string& version_text) {
  const json& pkg = conf.at("package");
  const json& shell_conf = conf.at("shell");
  o << "  c->product_name = " << literal(conf.at("productName").get<std::string>()) << ";\n"
    << "  c->version_text = " << literal(version_text) << ";\n"
    << "  std::optional<shell::SemVer> version = shell::parse_semver(c->version_text);\n"
    << "  if (!version) throw std::runtime_error(\"invalid version \" + c->version_text);\n"
    << "  c->version = *version;\n"
    << "  c->identifier = " << literal(conf.at("identifier").get<std::string>()) << ";\n"
    << "  c->package_name = " << literal(pkg.at("name").get<std::string>()) << ";\n";
  std::string authors;
  for (const json& a : pkg.at("authors")) authors += (authors.empty() ? "" : ", ") + a.get<std::string>();
  o << "  c->authors = " << literal(authors) << ";\n"
    << "  c->description = " << literal(pkg.at("description").get<std::string>()) << ";\n"
    << "  c->app_scheme = " << literal(shell_conf.at("appScheme").get<std::string>()) << ";\n"
    << "  c->ipc_scheme = " << literal(shell_conf.at("ipcScheme").get<std::string>()) << ";\n"
    << "  c->deep_link_scheme = "
    << literal(conf.at("plugins").at("deepLink").at("desktop").at("schemes").at(0).get<std::string>()) << ";\n"
    << "  app->platform_word = " << literal(shell_conf.at("platformWord").get<std::string>()) << ";\n";
}

// The maker's hosts and the update settings.
void write_service(std::ostream& o, const Settings& s, const json& conf, const std::string& pubkey) {
  o << "  app->site_origin = " << literal(s.get("site-origin")) << ";\n"
    << "  app->preview_origin = " << literal(s.get("preview-origin")) << ";\n"
    << "  app->download_page = " << literal(s.get("download-page")) << ";\n"
    << "  app->update_endpoints = " << string_list({s.get("update-endpoint")}) << ";\n"
    << "  app->update_pubkey = " << literal(pubkey) << ";\n"
    << "  app->require_signed_version = "
    << (conf.at("plugins").at("updater").value("requireSignedVersion", false) ? "true" : "false") << ";\n";
}

void write_access(std::ostream& o, const std::vector<Perm>& app_perms, const std::vector<Acl>& acl) {
  o << "  c->permissions = {\n";
  for (const Perm& p : app_perms)
    o << "      {" << literal(p.id) << ", " << string_list(p.allow) << ", " << string_list(p.deny) << "},\n";
  o << "  };\n  c->acl = {\n";
  for (const Acl& a : acl)
    o << "      {" << literal(a.command) << ", " << string_list(a.windows) << ", " << (a.local ? "true" : "false")
      << "},\n";
  o << "  };\n";
}

void write_context_end(std::ostream& o, const Inputs& in) {
  o << "  app->extra_roots_pem = " << literal(in.extra_roots) << ";\n"
    << "  app->builtin_roots_pem = embedded_roots_pem();\n"
    << "  c->icon_rgba = kIcon;\n"
    << "  app->find_asset = &find_embedded_asset;\n"
    << "  app->bridge_script = " << view_of(in.bridge) << ";\n"
    << "  c->ipc_script = " << view_of(in.ipc) << ";\n"
    << "  return app;\n}\n\n}  // namespace tolven_studio_lib\n";
}

std::string context_source(const Settings& s, const json& conf, const Inputs& in) {
  std::ostringstream o;
  write_context_start(o, in.icon);
  write_identity(o, conf, in.version_text);
  write_service(o, s, conf, in.pubkey);
  write_access(o, in.app_perms, in.acl);
  write_context_end(o, in);
  return o.str();
}

void write_depfile(const Settings& s) {
  std::string dep = escape_dep(fs::absolute(s.get("stamp")).string()) + ":";
  std::set<std::string> seen;
  for (const fs::path& p : g_inputs) {
    std::string a = fs::absolute(p).lexically_normal().string();
    if (!a.empty() && a.back() == '/') a.pop_back();
    if (seen.insert(a).second) dep += " \\\n  " + escape_dep(a);
  }
  write_if_changed(s.get("depfile"), dep + "\n");
}

int run(const Settings& s) {
  // The stamp carries the time the run began, so an input changed while it ran reads as newer.
  const auto started = fs::file_time_type::clock::now();
  if (sodium_init() < 0) throw Failure("libsodium failed to start");
  const fs::path out_dir = s.get("out");
  const fs::path config_file = fs::absolute(s.get("config"));
  const fs::path config_dir = config_file.parent_path();
  json conf = read_json(config_file);

  Inputs in = read_inputs(s, conf, config_dir);
  EmbeddedPage page = embed_page(s, conf, config_dir, out_dir, in.roots);
  write_if_changed(out_dir / "context_data.cpp", context_source(s, conf, in));
  if (!s.get_or("depfile", "").empty()) write_depfile(s);

  std::ofstream(s.get("stamp"), std::ios::trunc) << page.files << " page files\n";
  fs::last_write_time(s.get("stamp"), started);
  std::cout << "embedded " << page.files << " page files from " << page.dir.string() << " ("
            << page.compressed_bytes << " bytes compressed)\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) {
      std::cerr << "tolven_gen: expected --name=value, got " << a << "\n";
      return 2;
    }
    s.args[a.substr(2, eq - 2)] = a.substr(eq + 1);
  }
  try {
    return run(s);
  } catch (const std::exception& e) {
    std::cerr << "tolven_gen: " << e.what() << "\n";
    return 1;
  }
}
