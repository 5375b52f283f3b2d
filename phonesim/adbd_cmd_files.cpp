// File commands of the phone's shell: cat, ls, rm, rmdir, mkdir, chmod, cp, mv, touch,
// md5sum, stat.

#include <cstdio>
#include <ctime>

#include "phonesim/adbd_commands.h"
#include "phonesim/adbd_shell.h"
#include "phonesim/digest.h"

namespace phonesim::adbd {

namespace {

constexpr size_t kWriteChunk = 65536;

// Sends the data in pieces of at most kWriteChunk bytes and gives up at the first refused write.
// For example, 150000 bytes go out as 65536, 65536 and 18928. Empty data writes nothing and counts
// as success.
bool write_bytes(Invocation& call, const std::vector<uint8_t>& data) {
  for (size_t pos = 0; pos < data.size(); pos += kWriteChunk) {
    const size_t n = std::min(kWriteChunk, data.size() - pos);
    if (!call.out.write(std::string_view(reinterpret_cast<const char*>(data.data()) + pos, n))) {
      return false;
    }
  }
  return true;
}

// Calls fn with each named file's bytes; a file that cannot be read is reported and
// makes the status 1.
template <typename Fn>
int for_each_file(Invocation& call, const std::vector<std::string>& names, Fn fn) {
  int status = 0;
  for (const std::string& f : names) {
    FileData data;
    const FsError e = call.system.fs().read(call.path(f), &data);
    if (e != FsError::kNone) {
      call.error(f + ": " + to_string(e));
      status = 1;
      continue;
    }
    // A false from fn means the output took no more, so the remaining files are not even read. A
    // read error, by contrast, only marks the status and goes on.
    if (!fn(f, *data)) return 1;
  }
  return status;
}

int cmd_cat(Invocation& call) {
  Options o;
  if (!parse_options(call, "uv", "", &o)) return 1;
  if (o.operands.empty()) {
    std::string piece;
    while (call.in.read(&piece)) call.out.write(piece);
    return 0;
  }
  // Files are written one after another with nothing between them, so several operands come out
  // joined.
  return for_each_file(call, o.operands, [&](const std::string&, const std::vector<uint8_t>& data) {
    return write_bytes(call, data);
  });
}

std::string mode_text(uint32_t mode) {
  std::string s = (mode & kModeTypeMask) == kModeDirectory ? "d" : "-";
  const char* rwx = "rwx";
  // Bit 8 is the owner's read bit and bit 0 the others' execute bit; (8 - i) % 3 picks the letter
  // within each group of three. A folder with 0755 gives "drwxr-xr-x". The bits above 0777 are not
  // shown.
  for (int i = 8; i >= 0; --i) s += (mode >> i) & 1 ? rwx[(8 - i) % 3] : '-';
  return s;
}

std::string long_line(const std::string& name, const FileInfo& info) {
  char when[32];
  const time_t t = info.mtime;
  tm parts{};
  // Times are broken down in UTC, so a listing does not depend on the time zone of the host.
  gmtime_r(&t, &parts);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &parts);
  return mode_text(info.mode) + " 1 shell shell " + std::to_string(info.size) + " " + when + " " +
         name + "\n";
}

int cmd_ls(Invocation& call) {
  Options o;
  if (!parse_options(call, "1laAdRh", "", &o)) return 1;
  std::vector<std::string> targets = o.operands;
  if (targets.empty()) targets.push_back(".");
  const bool long_form = o.has('l');
  const bool hidden = o.has('a') || o.has('A');
  int status = 0;
  // Files and folders are collected apart, so that files are printed ahead of folder contents
  // whatever the order of the operands.
  std::string files_out, dirs_out;
  size_t dir_count = 0;
  for (const std::string& t : targets) {
    const auto info = call.system.fs().stat(call.path(t));
    if (!info) {
      call.error(t + ": " + to_string(FsError::kNotFound));
      status = 1;
      continue;
    }
    // With -d a folder is listed as an entry itself, like a file, and its contents are not read.
    if (!info->is_directory() || o.has('d')) {
      files_out += long_form ? long_line(t, *info) : t + "\n";
      continue;
    }
    std::vector<DirEntry> entries;
    call.system.fs().list(call.path(t), &entries);
    std::string text;
    for (const DirEntry& e : entries) {
      if (e.name[0] == '.' && !hidden) continue;
      text += long_form ? long_line(e.name, e.info) : e.name + "\n";
    }
    // The total is the number of entries in the folder, including hidden ones that the loop left
    // out: two visible names and one hidden give "total 3".
    if (long_form) text = "total " + std::to_string(entries.size()) + "\n" + text;
    // A heading appears as soon as there is more than one operand, even if the others are files or
    // missing. dir_count is still 0 for the first folder, so a blank line comes only before the
    // later ones.
    dirs_out += (targets.size() > 1 ? (dir_count ? "\n" : "") + t + ":\n" : "") + text;
    ++dir_count;
  }
  if (!files_out.empty() && dir_count) files_out += "\n";
  call.out.write(files_out + dirs_out);
  return status;
}

int cmd_rm(Invocation& call) {
  Options o;
  if (!parse_options(call, "rRfvi", "", &o)) return 1;
  const bool force = o.has('f'), recursive = o.has('r') || o.has('R');
  // With -f, having nothing to remove is a success: the loop below does not run and the status
  // stays 0.
  if (o.operands.empty() && !force) {
    call.error("Needs 1 argument");
    return 1;
  }
  int status = 0;
  for (const std::string& f : o.operands) {
    const std::string p = call.path(f);
    const auto info = call.system.fs().stat(p);
    if (!info) {
      if (!force) {
        call.error(f + ": " + to_string(FsError::kNotFound));
        status = 1;
      }
      // With -f a missing file is passed over without a message and leaves the status alone. Other
      // errors are still reported.
      continue;
    }
    if (info->is_directory() && !recursive) {
      call.error(f + ": " + to_string(FsError::kIsDirectory));
      status = 1;
      continue;
    }
    if (const FsError e = call.system.fs().remove(p, recursive); e != FsError::kNone) {
      call.error(f + ": " + to_string(e));
      status = 1;
    }
  }
  return status;
}

int cmd_rmdir(Invocation& call) {
  Options o;
  if (!parse_options(call, "p", "", &o)) return 1;
  int status = 0;
  for (const std::string& f : o.operands) {
    const auto info = call.system.fs().stat(call.path(f));
    // The type is checked here because remove() also deletes plain files, as cmd_rm uses it. The
    // null test must stay first, since the second test reads through info.
    const FsError e = !info                   ? FsError::kNotFound
                      : !info->is_directory() ? FsError::kNotDirectory
                                              : call.system.fs().remove(call.path(f), false);
    if (e != FsError::kNone) {
      call.error(f + ": " + to_string(e));
      status = 1;
    }
  }
  return status;
}

// An octal mode, or symbolic changes ("+x", "u+rw,go-w", "a=r") applied to `mode`.
bool parse_mode(const std::string& text, uint32_t mode, uint32_t* out) {
  // Digits alone are an octal mode: "755" gives 0755. Four digits at most keep the result within
  // 07777 and std::stoul far from overflow. Empty text skips this branch and the loop below, which
  // leaves the mode unchanged.
  if (!text.empty() && text.find_first_not_of("01234567") == std::string::npos) {
    if (text.size() > 4) return false;
    *out = std::stoul(text, nullptr, 8);
    return true;
  }
  size_t i = 0;
  while (i < text.size()) {
    uint32_t who = 0;
    for (; i < text.size() && std::string_view("ugoa").find(text[i]) != std::string_view::npos;
         ++i) {
      // Each letter adds its own group of three permission bits plus one bit above 0777, and
      // letters add up: "go" gives 03077. Only r, w and x are accepted below, so those upper bits
      // never reach the result.
      who |= text[i] == 'u' ? 04700 : text[i] == 'g' ? 02070 : text[i] == 'o' ? 01007 : 07777;
    }
    // Without a letter the change applies to everyone, with no umask taken into account: "+x"
    // turns 0644 into 0755.
    if (who == 0) who = 07777;
    if (i >= text.size() || std::string_view("+-=").find(text[i]) == std::string_view::npos) {
      return false;
    }
    const char op = text[i++];
    uint32_t bits = 0;
    // Reads up to the comma that ends the clause. A second operator in the same clause, as in
    // "u+r-w", is not a permission letter and makes the whole text invalid.
    for (; i < text.size() && text[i] != ','; ++i) {
      if (text[i] == 'r')
        bits |= 0444;
      else if (text[i] == 'w')
        bits |= 0222;
      else if (text[i] == 'x')
        bits |= 0111;
      else
        return false;
    }
    // Limits the letters to the chosen groups: for "go-w", 0222 becomes 0022, which turns 0666
    // into 0644.
    bits &= who;
    if (op == '+') mode |= bits;
    if (op == '-') mode &= ~bits;
    // Clears the chosen groups before setting them, while the bits above 0777 stay: "g=r" turns
    // 0775 into 0745.
    if (op == '=') mode = (mode & ~(who & 0777)) | bits;
    // The next clause works on the mode this one left, so clauses apply from left to right.
    if (i < text.size()) ++i;  // ','
  }
  *out = mode & 07777;
  return true;
}

int cmd_chmod(Invocation& call) {
  Options o;
  if (!parse_options(call, "Rfv", "", &o)) return 1;
  if (o.operands.size() < 2) {
    call.error("Needs 2 arguments");
    return 1;
  }
  int status = 0;
  // Operand 0 is the mode. It is parsed again for each file, because a symbolic change starts from
  // that file's present mode.
  for (size_t i = 1; i < o.operands.size(); ++i) {
    const std::string& f = o.operands[i];
    const auto info = call.system.fs().stat(call.path(f));
    uint32_t mode = 0;
    if (!info) {
      call.error(f + ": " + to_string(FsError::kNotFound));
      status = 1;
    } else if (!parse_mode(o.operands[0], info->mode & 07777, &mode)) {
      call.error("bad mode '" + o.operands[0] + "'");
      // Ends the command at once, as the same text would fail for every later file too. Files
      // already changed keep their new mode.
      return 1;
    } else {
      call.system.fs().chmod(call.path(f), mode);
    }
  }
  return status;
}

int cmd_mkdir(Invocation& call) {
  Options o;
  if (!parse_options(call, "pv", "m", &o)) return 1;
  uint32_t mode = 0755;
  // Symbolic changes start from the default 0755, so "-m go-rx" creates the folder with 0700.
  if (o.values.count('m') && !parse_mode(o.values['m'], 0755, &mode)) {
    call.error("bad mode '" + o.values['m'] + "'");
    return 1;
  }
  int status = 0;
  for (const std::string& f : o.operands) {
    if (const FsError e = call.system.fs().mkdir(call.path(f), mode, o.has('p'));
        e != FsError::kNone) {
      call.error(f + ": " + to_string(e));
      status = 1;
    }
  }
  return status;
}

// cp and mv: SOURCE... DEST, where DEST is a folder when there are several sources.
int copy_or_move(Invocation& call, bool move) {
  // Both commands read the whole source and write it to the target; a move then removes the
  // source. Sources are handled one by one, so a failure leaves the earlier ones done and goes on
  // with the next.
  Options o;
  if (!parse_options(call, "fRrpaiv", "", &o)) return 1;
  if (o.operands.size() < 2) {
    call.error("Needs 2 arguments");
    return 1;
  }
  const std::string dest = o.operands.back();
  const auto dest_info = call.system.fs().stat(call.path(dest));
  // Looked up once, before anything is written; a destination that does not exist counts as a file
  // name.
  const bool into_dir = dest_info && dest_info->is_directory();
  if (o.operands.size() > 2 && !into_dir) {
    call.error("'" + dest + "' not directory");
    return 1;
  }
  int status = 0;
  for (size_t i = 0; i + 1 < o.operands.size(); ++i) {
    const std::string& src = o.operands[i];
    FileData data;
    const FsError e = call.system.fs().read(call.path(src), &data);
    if (e != FsError::kNone) {
      call.error(src + ": " + to_string(e));
      status = 1;
      continue;
    }
    const auto info = call.system.fs().stat(call.path(src));
    // Into a folder the source keeps its last name part: "cp a/b.txt logs" writes logs/b.txt.
    // Otherwise the destination is itself the new name.
    const std::string target =
        into_dir ? call.path(dest) + "/" + FileSystem::basename(src) : call.path(dest);
    // The copy takes over the mode and modification time of the source, for cp as well as mv and
    // whether or not -p is given.
    if (const FsError w = call.system.fs().write(target, *data, info->mode, info->mtime);
        w != FsError::kNone) {
      call.error(dest + ": " + to_string(w));
      status = 1;
      continue;
    }
    // Reached only after a successful write; the continue above keeps a source that could not be
    // copied.
    if (move) call.system.fs().remove(call.path(src), false);
  }
  return status;
}

int cmd_cp(Invocation& call) { return copy_or_move(call, false); }
int cmd_mv(Invocation& call) { return copy_or_move(call, true); }

int cmd_touch(Invocation& call) {
  Options o;
  if (!parse_options(call, "acm", "", &o)) return 1;
  int status = 0;
  for (const std::string& f : o.operands) {
    const std::string p = call.path(f);
    // An existing file only gets a new time and keeps its contents; a missing one is created empty
    // with mode 0644.
    const FsError e = call.system.fs().stat(p) ? call.system.fs().set_mtime(p, now_seconds())
                                               : call.system.fs().write(p, {}, 0644);
    if (e != FsError::kNone) {
      call.error(f + ": " + to_string(e));
      status = 1;
    }
  }
  return status;
}

int cmd_md5sum(Invocation& call) {
  Options o;
  if (!parse_options(call, "bc", "", &o)) return 1;
  if (o.operands.empty()) {
    // Standard input is read to its end before hashing, and "-" stands in for the file name.
    const std::string all = call.in.read_all();
    call.out.write(md5_hex({reinterpret_cast<const uint8_t*>(all.data()), all.size()}) + "  -\n");
    return 0;
  }
  return for_each_file(call, o.operands,
                       [&](const std::string& f, const std::vector<uint8_t>& data) {
                         // Passing on the result of the write lets for_each_file stop with status
                         // 1 once the output is refused.
                         return call.out.write(md5_hex(data) + "  " + f + "\n");
                       });
}

int cmd_stat(Invocation& call) {
  Options o;
  if (!parse_options(call, "L", "c", &o)) return 1;
  int status = 0;
  for (const std::string& f : o.operands) {
    const auto info = call.system.fs().stat(call.path(f));
    if (!info) {
      call.error(f + ": " + to_string(FsError::kNotFound));
      status = 1;
      continue;
    }
    char mode[16];
    // Prints the whole mode in octal, type bits included, unlike the letters of ls. A 32-bit value
    // needs at most 11 digits, so the buffer has room.
    std::snprintf(mode, sizeof mode, "%o", info->mode);
    call.out.write("  File: " + f + "\n  Size: " + std::to_string(info->size) +
                   "\n  Mode: " + mode + "\nModify: " + std::to_string(info->mtime) + "\n");
  }
  return status;
}

// The command functions are local to this namespace, so a new one can be reached from outside only
// after it is entered here.
constexpr CommandEntry kCommands[] = {
    {"cat", cmd_cat},     {"ls", cmd_ls},         {"rm", cmd_rm},     {"rmdir", cmd_rmdir},
    {"chmod", cmd_chmod}, {"mkdir", cmd_mkdir},   {"cp", cmd_cp},     {"mv", cmd_mv},
    {"touch", cmd_touch}, {"md5sum", cmd_md5sum}, {"stat", cmd_stat},
};

}  // namespace

CommandFunction find_file_command(std::string_view name) { return find_in(kCommands, name); }

}  // namespace phonesim::adbd
