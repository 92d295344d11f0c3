/*
 * Builds the shell commands sent to a remote host for process, connection, kill and disk queries,
 * and parses their text output into row records that to_json turns into ordered JSON objects. The
 * parsers walk the output line by line with LineReader, trim each line, split it into whitespace
 * fields and skip lines that do not fit, so stray lines never stop a read. Lists stop at
 * MAX_LISTED_ROWS. The commands emit markers such as EXIT: and @DU that the matching parser looks
 * for, so each command and its parser must change together.
 */
#include "monitor/details.hpp"

#include <algorithm>
#include <cmath>

#include "monitor/text.hpp"

namespace corvane::monitor {
namespace {

using ojson = nlohmann::ordered_json;

// Rejoins the fields from index from onward with single spaces, restoring text that the whitespace
// split broke apart, such as ss's process column.
std::string join_fields(const std::vector<std::string_view>& f, size_t from) {
  std::string out;
  for (size_t i = from; i < f.size(); ++i) {
    if (i > from) out += ' ';
    out += f[i];
  }
  return out;
}

// ss's process text: users:(("sshd",pid=812,fd=3),...). The first process wins.
void read_ss_process(std::string_view text, ConnectionRow& row) {
  // Only the digits right after the first "pid=" count, so pid=812,fd=3 gives 812. An empty or
  // unparsable run leaves pid at 0.
  if (size_t p = text.find("pid="); p != std::string_view::npos) {
    size_t b = p + 4, e = b;
    while (e < text.size() && text[e] >= '0' && text[e] <= '9') ++e;
    row.pid = parse_u32(text.substr(b, e - b)).value_or(0);
  }
  // The name is the text between the first two quote marks, so only the first listed process is
  // used.
  if (size_t q1 = text.find('"'); q1 != std::string_view::npos) {
    if (size_t q2 = text.find('"', q1 + 1); q2 != std::string_view::npos)
      row.name = std::string(text.substr(q1 + 1, q2 - q1 - 1));
  }
}

// Single quotes around the text, each "'" inside written as '\''.
std::string shell_quote(std::string_view s) {
  // it's becomes 'it'\''s': the quote is closed, an escaped quote follows, and the quote is
  // reopened.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

std::vector<ProcessRow> parse_processes(std::string_view output) {
  std::vector<ProcessRow> rows;
  bool first = true;
  LineReader lines(output);
  for (std::string_view line; rows.size() < MAX_LISTED_ROWS && lines.next(line);) {
    std::string_view t = trim(line);
    if (t.empty()) continue;
    // Only the first non-empty line can be a title, and it is dropped when it starts with PID or
    // names %CPU.
    if (first) {
      first = false;
      if (t.starts_with("PID") || t.find("%CPU") != std::string_view::npos) continue;
    }
    auto f = fields(t);
    // The expected columns are pid, user, %cpu, %mem, rss in kB and name, and only the sixth field
    // is kept as the name. Unparsable numbers read as 0, but a missing or zero pid drops the row.
    if (f.size() < 6) continue;
    auto pid = parse_u32(f[0]);
    if (!pid || *pid == 0) continue;
    ProcessRow r;
    r.pid = *pid;
    r.user = std::string(f[1]);
    r.cpu_pct = parse_float(f[2]).value_or(0.0);
    r.mem_pct = parse_float(f[3]).value_or(0.0);
    r.rss_kb = parse_u64(f[4]).value_or(0);
    r.name = std::string(f[5]);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::pair<std::string, uint32_t> split_host_port(std::string_view text) {
  // The last colon is the split point, so an IPv6 address such as ::1:22 gives host ::1 and port
  // 22. No colon gives port 0, as does a non-numeric port such as *.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::string(text), 0};
  return {std::string(text.substr(0, colon)), parse_u32(text.substr(colon + 1)).value_or(0)};
}

std::vector<ConnectionRow> parse_connections(std::string_view output) {
  std::vector<ConnectionRow> rows;
  LineReader lines(output);
  std::string_view line;
  if (!lines.next(line)) return rows;
  // The title line picks the layout: output starting with Netid is read as ss, and anything else
  // is read as netstat.
  const bool ss = line.find("Netid") != std::string_view::npos;
  while (rows.size() < MAX_LISTED_ROWS && lines.next(line)) {
    auto f = fields(trim(line));
    if (f.size() < 5) continue;
    ConnectionRow r;
    r.proto = std::string(f[0]);
    if (ss) {
      // The ss columns are Netid, State, Recv-Q, Send-Q, local, peer, and then the process text,
      // which may contain spaces.
      r.state = std::string(f[1]);
      std::tie(r.local_addr, r.local_port) = split_host_port(f[4]);
      if (f.size() >= 6) std::tie(r.remote_addr, r.remote_port) = split_host_port(f[5]);
      if (f.size() >= 7) read_ss_process(join_fields(f, 6), r);
    } else {
      // netstat prints a second title line; it is not a connection.
      if (f[0] == "Proto") continue;
      // The netstat columns are Proto, Recv-Q, Send-Q, local and foreign, then State for TCP only,
      // then PID/Program.
      std::tie(r.local_addr, r.local_port) = split_host_port(f[3]);
      std::tie(r.remote_addr, r.remote_port) = split_host_port(f[4]);
      size_t program = 5;
      // tcp and tcp6 rows carry a state column, which pushes the program to index 6; other
      // protocols keep it at index 5.
      if (f[0].size() >= 3 && f[0].starts_with("tcp")) {
        // A TCP row without its state column has no program either.
        if (f.size() >= 6) r.state = std::string(f[5]);
        program = 6;
      }
      // A "-" means no program is shown. Otherwise 812/sshd gives pid 812 and name sshd, and text
      // without a slash is taken entirely as the name.
      if (program < f.size() && f[program] != "-") {
        std::string_view p = f[program];
        if (size_t slash = p.find('/'); slash != std::string_view::npos) {
          r.pid = parse_u32(p.substr(0, slash)).value_or(0);
          r.name = std::string(p.substr(slash + 1));
        } else {
          r.name = std::string(p);
        }
      }
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// 0 is rejected, and 0 is also what the failed pid parses above produce.
bool valid_remote_pid(uint32_t pid) { return pid >= 1 && pid <= MAX_REMOTE_PID; }

std::string process_path_command(uint32_t pid) {
  std::string p = std::to_string(pid);
  // pwdx runs only when readlink fails; its output has the form "pid: path", which
  // parse_process_path strips down to the path.
  return "readlink /proc/" + p + "/exe 2>/dev/null || pwdx " + p + " 2>/dev/null";
}

// EXIT: followed by kill's exit status is echoed whatever kill does, so parse_kill_status always
// has a line to look for.
std::string kill_command(uint32_t pid) { return "kill -9 " + std::to_string(pid) + " 2>/dev/null; echo EXIT:$?"; }

std::string parse_process_path(std::string_view output) {
  LineReader lines(output);
  for (std::string_view line; lines.next(line);) {
    std::string_view t = trim(line);
    if (t.empty()) continue;
    // Only the first non-empty line is read, and the trimmed text after its first colon is
    // returned, so "812: /srv" gives "/srv".
    if (size_t colon = t.find(':'); colon != std::string_view::npos) return std::string(trim(t.substr(colon + 1)));
    return std::string(t);
  }
  return {};
}

std::optional<int32_t> parse_kill_status(std::string_view output) {
  LineReader lines(output);
  for (std::string_view line; lines.next(line);) {
    std::string_view t = trim(line);
    // The first EXIT: line with a readable number wins, and a bare EXIT: is passed over.
    if (!t.starts_with("EXIT:")) continue;
    std::string_view rest = trim(t.substr(5));
    if (rest.empty()) continue;
    if (auto v = parse_i32(rest)) return *v;
  }
  return std::nullopt;
}

std::string kill_refusal_text(std::string_view output) {
  std::string_view t = trim(output);
  if (t.size() > MAX_KILL_REFUSAL_BYTES) {
    size_t n = MAX_KILL_REFUSAL_BYTES;
    while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;  // not inside a character
    t = t.substr(0, n);
  }
  return std::string(t);
}

std::string disk_detail_command(std::string_view mount) {
  std::string q = shell_quote(mount);
  // df gives the usage line without its header, and @DU then separates it from du's per-directory
  // sizes in kB, largest first, capped at 16 lines. du's line for the mount itself is among them,
  // and -x keeps du on the mount's own file system.
  return "df -kP -- " + q + " 2>/dev/null | tail -n +2; echo @DU; du -x --max-depth=1 -k -- " + q +
         " 2>/dev/null | sort -rn | head -n 16";
}

DiskDetail parse_disk_detail(std::string mount, std::string_view output) {
  DiskDetail d;
  d.usage.mount = std::move(mount);
  bool du = false;
  LineReader lines(output);
  // The row cap applies only to directories; df lines before @DU are not limited.
  for (std::string_view line; d.dirs.size() < MAX_LISTED_ROWS && lines.next(line);) {
    std::string_view t = trim(line);
    if (t.empty()) continue;
    if (!du && t == "@DU") {
      du = true;
      continue;
    }
    if (!du) {
      // Each df line that parses overwrites the usage, so the last one wins.
      if (auto row = parse_df_line(t)) {
        d.usage.total_kb = row->total_kb;
        d.usage.used_kb = row->used_kb;
        d.usage.available_kb = row->available_kb;
        d.usage.pct = row->pct;
      }
      continue;
    }
    auto f = fields(t);
    if (f.size() < 2) continue;
    auto size = parse_u64(f[0]);
    // Each line is read as size then path, and a zero or unreadable size skips the line. The path
    // is taken as the second field only.
    if (!size || *size == 0) continue;
    d.dirs.push_back({std::string(f[1]), *size});
  }
  return d;
}

ojson to_json(const ProcessRow& r) {
  // ordered_json keeps the keys in the order they are set here.
  ojson j = ojson::object();
  j["pid"] = r.pid;
  j["user"] = r.user;
  j["cpu_pct"] = json_number(r.cpu_pct);
  j["mem_pct"] = json_number(r.mem_pct);
  j["rss_kb"] = r.rss_kb;
  j["name"] = r.name;
  return j;
}

ojson to_json(const ConnectionRow& r) {
  ojson j = ojson::object();
  j["proto"] = r.proto;
  j["state"] = r.state;
  j["local_addr"] = r.local_addr;
  j["local_port"] = r.local_port;
  j["remote_addr"] = r.remote_addr;
  j["remote_port"] = r.remote_port;
  j["pid"] = r.pid;
  j["name"] = r.name;
  return j;
}

ojson to_json(const DiskDetail& d) {
  // Starts from the usage object and adds a dirs array of path and size_kb pairs.
  ojson j = to_json(d.usage);
  ojson dirs = ojson::array();
  for (const auto& e : d.dirs) dirs.push_back(ojson{{"path", e.path}, {"size_kb", e.size_kb}});
  j["dirs"] = std::move(dirs);
  return j;
}

}  // namespace corvane::monitor
