// One listing inside a helper: read the directory (and its subdirectories),
// collect, sort and write the entries as ls -l lines, names or XML, into a
// temporary file or back over the channel.
#include "dirlist_child.h"

#include <algorithm>
#include <bsd/string.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <new>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr size_t kRootPath = 4095;       // longest root_path
constexpr time_t kRecent = 15724800;     // 182 days: newer times show hh:mm
constexpr size_t kGenre = 20;            // characters of a .genre text

struct listing {
    weft_t channel = nullptr;
    unsigned id = 0;
    int flags = 0;
    std::string precat;
    bool pipe = false;
    FILE *fp = nullptr;
    bool write_failed = false;
    int write_errno = 0;
    const char *eol = "\n";
    std::string root_path;
    size_t top_len = 0;
    bool has_pattern = false;
    std::string pattern;
    time_t now = 0;
    std::vector<file_t *> table;  // a stack of the levels being listed
    std::unordered_map<unsigned long, std::string> users, groups;
};

// Writes formatted text to the listing's file or channel.
void out(listing &L, const char *format, ...) __attribute__((format(printf, 2, 3)));
void out(listing &L, const char *format, ...)
{
    char small[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    std::string big;
    char *text = small;
    if (static_cast<size_t>(n) >= sizeof small) {
        big.resize(static_cast<size_t>(n) + 1);
        va_start(ap, format);
        vsnprintf(big.data(), big.size(), format, ap);
        va_end(ap);
        text = big.data();
    }
    if (L.pipe) {
        weft_output(L.channel, text, n);
    } else if (!L.write_failed && fwrite(text, 1, static_cast<size_t>(n), L.fp) != static_cast<size_t>(n)) {
        L.write_failed = true;
        L.write_errno = errno ? errno : EIO;
    }
}

void reply_error(listing &L, int err)
{
    weft_printf(L.channel, "%u %d %s\n", L.id, err, strerror(err));
}

const char *uid_name(listing &L, uid_t uid)
{
    auto it = L.users.find(uid);
    if (it != L.users.end())
        return it->second.c_str();
    const char *name = dirlist_uid_lookup ? dirlist_uid_lookup(static_cast<int>(uid)) : nullptr;
    char num[32];
    if (!name) {
        struct passwd *pw = getpwuid(uid);
        if (pw)
            name = pw->pw_name;
    }
    if (!name) {
        snprintf(num, sizeof num, "%lu", static_cast<unsigned long>(uid));
        name = num;
    }
    return L.users.emplace(uid, name).first->second.c_str();
}

const char *gid_name(listing &L, gid_t gid)
{
    auto it = L.groups.find(gid);
    if (it != L.groups.end())
        return it->second.c_str();
    const char *name = dirlist_gid_lookup ? dirlist_gid_lookup(static_cast<int>(gid)) : nullptr;
    char num[32];
    if (!name) {
        struct group *gr = getgrgid(gid);
        if (gr)
            name = gr->gr_name;
    }
    if (!name) {
        snprintf(num, sizeof num, "%lu", static_cast<unsigned long>(gid));
        name = num;
    }
    return L.groups.emplace(gid, name).first->second.c_str();
}

bool dot_or_dotdot(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

bool hidden(const char *name)
{
    for (const auto &p : dirlist_hide_patterns)
        if (wfnmatch(p.c_str(), name, FNM_CASEFOLD) == 0)
            return true;
    return false;
}

// Sum of the regular files directly inside a directory.
weft64u_t dir_size(const char *name)
{
    DIR *d = opendir(name);
    if (!d)
        return 0;
    weft64u_t sum = 0;
    int fd = dirfd(d);
    while (struct dirent *de = readdir(d)) {
        struct stat st;
        if (fstatat(fd, de->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
            sum += static_cast<weft64u_t>(st.st_size);
    }
    closedir(d);
    return sum;
}

// First line of a directory's .genre file, blanks as "_"; false when unreadable.
bool genre(const char *dir, std::string *text)
{
    std::string path = std::string(dir) + "/.genre";
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    char line[256];
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!ok)
        return false;
    line[strcspn(line, "\r\n")] = 0;
    if (strlen(line) > kGenre)
        line[kGenre] = 0;
    for (char *p = line; *p; p++)
        if (*p == ' ' || (*p >= '\t' && *p <= '\r'))
            *p = '_';
    *text = line;
    return true;
}

unsigned digits(weft64u_t v)
{
    unsigned n = 1;
    while (v >= 10) {
        v /= 10;
        n++;
    }
    return n;
}

std::string sort_text(int flags)
{
    static const struct {
        int flag;
        const char *word;
    } words[] = {{DIRLIST_SORT_NAME, "name"}, {DIRLIST_SORT_DATE, "date"}, {DIRLIST_SORT_SIZE, "size"},
                 {DIRLIST_SORT_CASE, "case-insensitive"}, {DIRLIST_SORT_DIRFIRST, "directories-first"},
                 {DIRLIST_RECURSIVE, "recursive"}};
    std::string s;
    for (const auto &w : words) {
        if (flags & w.flag) {
            if (!s.empty())
                s += ", ";
            s += w.word;
        }
    }
    return s;
}

const char *relative_path(const listing &L)
{
    const char *rel = L.root_path.c_str() + L.top_len;
    while (*rel == '/')
        rel++;
    return rel;
}

const char *precat_or_dot(const listing &L)
{
    return L.precat.empty() ? "./" : L.precat.c_str();
}

struct widths {
    unsigned user = 0, group = 0, size = 0;
};

void write_directory_element(listing &L, const file_t *dot, const widths &w)
{
    std::string date = dirlist_child_date(dot->date, L.now);
    out(L, "<dir:directory name=\"%s\" size=\"%llu\" lastModified=\"%lu\" full_path=\"%s%s\"%s",
        dot->dot_name.c_str(), static_cast<unsigned long long>(dot->size),
        static_cast<unsigned long>(dot->date), precat_or_dot(L), relative_path(L), L.eol);
    out(L, "    date=\"%s\" sort=\"%s\" reverse=\"%s\"%s", date.c_str(), sort_text(L.flags).c_str(),
        (L.flags & DIRLIST_SORT_REVERSE) ? "true" : "false", L.eol);
    out(L, "    longest_user=\"%u\" longest_group=\"%u\" longest_size=\"%u\">%s", w.user, w.group, w.size,
        L.eol);
}

void write_entry(listing &L, const file_t *f, const widths &w)
{
    const char *pre = L.precat.c_str();
    const char *name = f->name.c_str();
    int flags = L.flags;
    if (flags & DIRLIST_XML) {
        if (flags & DIRLIST_SHORT) {
            out(L, "  <name=\"%s%s\"/>%s", pre, name, L.eol);
            return;
        }
        std::string date = dirlist_child_date(f->date, L.now);
        out(L, "  <dir:%s name=\"%s%s\" size=\"%llu\" lastModified=\"%lu\" user=\"%s\" group=\"%s\""
               " permissions=\"%s\" date=\"%s\"/>%s",
            f->type == 2 ? "directory" : "file", pre, name, static_cast<unsigned long long>(f->size),
            static_cast<unsigned long>(f->date), f->user.c_str(), f->group.c_str(), f->perm.c_str(),
            date.c_str(), L.eol);
    } else if (flags & DIRLIST_SHORT) {
        out(L, "%s%s%s", pre, name, L.eol);
    } else if (flags & DIRLIST_LONG) {
        std::string date = dirlist_child_date(f->date, L.now);
        int wu = static_cast<int>(w.user), wg = static_cast<int>(w.group), ws = static_cast<int>(w.size);
        out(L, "%11.11s 1 %-*.*s %-*.*s %*llu %12.12s %s%s%s", f->perm.c_str(), wu, wu, f->user.c_str(), wg,
            wg, f->group.c_str(), ws, static_cast<unsigned long long>(f->size), date.c_str(), pre, name,
            L.eol);
    }
}

// One entry of the directory the helper is in, or null when it is left out.
file_t *collect(listing &L, const char *name, int depth, const char *p)
{
    auto *f = new (std::nothrow) file_t;
    if (!f)
        return nullptr;
    f->name = name;
    if (!(L.flags & DIRLIST_SHORT)) {
        struct stat st;
        if (stat(name, &st) < 0) {
            delete f;
            return nullptr;
        }
        f->type = S_ISDIR(st.st_mode) ? 2 : 1;
        f->size = static_cast<weft64u_t>(st.st_size);
        f->date = st.st_mtime;
        if ((L.flags & DIRLIST_DIRSIZE) && f->type == 2 && !dot_or_dotdot(name))
            f->size = dir_size(name);
        f->user = uid_name(L, st.st_uid);
        f->group = gid_name(L, st.st_gid);
        if ((L.flags & DIRLIST_GENRE) && f->type == 2)
            genre(name, &f->group);
        char mode[16];
        strmode(st.st_mode, mode);
        f->perm = mode;
    }
    if (strcmp(name, ".") == 0)
        f->dot_name = depth == 0 ? "." : p;
    return f;
}

bool list_dir(listing &L, const char *p, int depth);

void list_subdirs(listing &L, size_t base, size_t count, int depth)
{
    for (size_t i = base; i < base + count; i++) {
        const file_t *f = L.table[i];
        const char *name = f->name.c_str();
        if (f->type != 2 || dot_or_dotdot(name) || (name[0] == '.' && !(L.flags & DIRLIST_SHOW_DOT)))
            continue;
        size_t keep = L.root_path.size();
        if (keep + 1 + f->name.size() > kRootPath) {
            if (!(L.flags & DIRLIST_XML))
                out(L, "ls: %s: %s%s", name, strerror(ENAMETOOLONG), L.pipe ? "\n" : L.eol);
            continue;
        }
        L.root_path += "/";
        L.root_path += f->name;
        std::string sub = f->name;  // the table may move while the level below is listed
        list_dir(L, sub.c_str(), depth + 1);
        L.root_path.resize(keep);
    }
}

// Lists directory p (relative to the directory above it when depth > 0).
// At depth 0 a failure is the request's reply (false); deeper it is a line.
bool list_dir(listing &L, const char *p, int depth)
{
    bool xml = L.flags & DIRLIST_XML;
    const char *line_end = L.pipe ? "\n" : L.eol;
    if (depth > 0 && !xml) {
        if (L.pipe)
            out(L, " \n%s%s:\n", precat_or_dot(L), relative_path(L));
        else
            out(L, "%s%s%s:%s", L.eol, precat_or_dot(L), relative_path(L), L.eol);
    }
    if (depth > 0) {
        for (const auto &pat : dirlist_norecurse_patterns) {
            if (wfnmatch(pat.c_str(), L.root_path.c_str(), FNM_CASEFOLD) == 0) {
                out(L, "ls: %s: Recursion Denied%s", p, line_end);
                return true;
            }
        }
    }

    int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = nullptr;
    int err = 0;
    if (back < 0 && depth > 0)
        err = errno;  // no way back up: do not go down
    else if (chdir(p) < 0 || !(d = opendir(".")))
        err = errno;
    if (err) {
        if (depth == 0)
            reply_error(L, err);
        else if (!xml)
            out(L, "ls: %s: %s%s", p, strerror(err), line_end);
        if (back >= 0) {
            if (fchdir(back) < 0)
                perror("dirlist fchdir");
            close(back);
        }
        return depth > 0;
    }

    size_t base = L.table.size();
    while (struct dirent *de = readdir(d)) {
        const char *name = de->d_name;
        if (L.has_pattern && wfnmatch(L.pattern.c_str(), name, 0) != 0)
            continue;
        if (hidden(name))
            continue;
        file_t *f = collect(L, name, depth, p);
        if (!f)
            continue;
        try {
            L.table.push_back(f);
        } catch (const std::bad_alloc &) {
            delete f;
        }
    }
    closedir(d);
    size_t count = L.table.size() - base;
    dirlist_child_sort(L.flags, L.table.data() + base, static_cast<int>(count));

    widths w;
    if (!(L.flags & DIRLIST_SHORT)) {
        weft64u_t largest = 0;
        for (size_t i = base; i < base + count; i++) {
            const file_t *f = L.table[i];
            w.user = std::max<unsigned>(w.user, static_cast<unsigned>(f->user.size()));
            w.group = std::max<unsigned>(w.group, static_cast<unsigned>(f->group.size()));
            largest = std::max(largest, f->size);
        }
        w.size = digits(largest);
        w.user++;
        w.group++;
    }

    if (depth == 0) {
        if (L.pipe)
            weft_printf(L.channel, "%u start\n", L.id);
        if (xml)
            out(L, "<?xml version=\"1.0\" standalone=\"yes\"?>%s", line_end);
    }
    for (size_t i = base; i < base + count; i++) {
        const file_t *f = L.table[i];
        if (xml && f->name == ".")
            write_directory_element(L, f, w);
        if (f->name[0] == '.' && !(L.flags & DIRLIST_SHOW_DOT))
            continue;
        write_entry(L, f, w);
    }
    if (xml)
        out(L, "</dir:directory>%s", L.eol);

    if (L.flags & DIRLIST_RECURSIVE)
        list_subdirs(L, base, count, depth);

    for (size_t i = base; i < L.table.size(); i++)
        delete L.table[i];
    L.table.resize(base);
    if (back >= 0) {
        if (fchdir(back) < 0)
            perror("dirlist fchdir");
        close(back);
    } else if (chdir("/") < 0) {
        perror("dirlist chdir");
    }
    return true;
}

}  // namespace

std::string dirlist_child_date(time_t t, time_t now)
{
    char buf[64];
    if (!ctime_r(&t, buf) || strlen(buf) < 24)
        return std::string(12, ' ');
    std::string s(buf + 4, 7);  // "Mon dd "
    if (now - t < kRecent)
        s.append(buf + 11, 5);  // hh:mm
    else
        s.append(" ").append(buf + 20, 4);
    return s;
}

void dirlist_child_process(weft_t channel, unsigned id, int flags, const char *precat, const char *path)
{
    listing L;
    L.channel = channel;
    L.id = id;
    L.flags = flags;
    L.precat = precat ? precat : "";
    L.pipe = (flags & DIRLIST_PIPE) != 0;
    L.eol = (flags & DIRLIST_CRLF) ? "\r\n" : "\n";
    L.now = time(nullptr);
    L.table.reserve(1000);

    char tmpname[] = "/tmp/.dirlist.XXXXXXXX";
    if (!L.pipe) {
        int fd = mkostemp(tmpname, O_CLOEXEC);
        if (fd < 0) {
            reply_error(L, errno);
            return;
        }
        L.fp = fdopen(fd, "w+");
        if (!L.fp) {
            int err = errno;
            close(fd);
            unlink(tmpname);
            reply_error(L, err);
            return;
        }
    }

    std::string dir = path ? path : "";
    struct stat st;
    if ((stat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) && dir.find('/') != std::string::npos) {
        size_t cut = dir.rfind('/');
        L.pattern = dir.substr(cut + 1);
        L.has_pattern = true;
        dir.resize(cut);
        if (dir.empty())
            dir = "/";
    }
    if (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();

    bool ok = false;
    if (dir.size() > kRootPath) {
        reply_error(L, ENAMETOOLONG);
    } else {
        L.root_path = dir;
        L.top_len = dir.size();
        ok = list_dir(L, L.root_path.c_str(), 0);
    }
    if (L.pipe) {
        if (ok)
            weft_printf(channel, "%u stop\n", id);
        return;
    }
    if (ok && fflush(L.fp) != 0 && !L.write_failed) {
        L.write_failed = true;
        L.write_errno = errno;
    }
    if (fclose(L.fp) != 0 && ok && !L.write_failed) {
        L.write_failed = true;
        L.write_errno = errno;
    }
    if (ok && !L.write_failed) {
        weft_printf(channel, "%u 0 %s\n", id, tmpname);
        return;
    }
    unlink(tmpname);
    if (ok)
        reply_error(L, L.write_errno);  // a cut listing is no listing
}
