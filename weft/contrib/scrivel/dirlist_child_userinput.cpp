// Reading one request line in the helper: "id flags n precat path".
#include "dirlist_child.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// One decimal word after any blanks; false when there is none.
bool word(char **p, unsigned long *value)
{
    while (**p == ' ')
        (*p)++;
    if (!isdigit(static_cast<unsigned char>(**p)))
        return false;
    *value = strtoul(*p, p, 10);
    return true;
}

}  // namespace

void dirlist_child_request(weft_t channel, char *line)
{
    char *p = line;
    unsigned long id, flags, n;
    if (!word(&p, &id)) {
        weft_printf(channel, "0 -0 Parse Error: no id field\n");
        return;
    }
    if (!word(&p, &flags)) {
        weft_printf(channel, "%u -0 Parse Error: no flags field\n", static_cast<unsigned>(id));
        return;
    }
    if (!word(&p, &n)) {
        weft_printf(channel, "%u -0 Parse Error: no precat field\n", static_cast<unsigned>(id));
        return;
    }
    std::string precat;
    const char *path;
    if (n == 0) {
        while (*p == ' ')
            p++;
        path = p;
    } else {
        if (*p == ' ')
            p++;
        size_t have = strlen(p);
        size_t take = n < have ? n : have;
        precat.assign(p, take);
        path = take < have ? p + take + 1 : p + take;
    }
    dirlist_child_process(channel, static_cast<unsigned>(id), static_cast<int>(flags), precat.c_str(), path);
}
