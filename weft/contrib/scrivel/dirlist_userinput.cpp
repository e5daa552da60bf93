// Listing helpers, parent side: the helpers' events and their replies,
// turned into input lines of the handle that asked.
#include "connections.h"
#include "dirlist.h"
#include "queue.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

// Hands one line to the requester's current handler, as if it had arrived
// on that handle; a cancelled or finished requester gets nothing.
void deliver(dirlist_queue_t *q, char *line)
{
    weft_t h = q->user_handle;
    if (!h || h->type == WEFT_TYPE_NONE || h->status == ST_DISCONNECT)
        return;
    weft_handler_t handler = weft_get_handler(h);
    h->in_event++;
    handler(h, q->user_data, WEFT_INPUT, static_cast<int>(strlen(line)), line);
    h->in_event--;
}

bool nobody_takes(const dirlist_queue_t *q)
{
    weft_t h = q->user_handle;
    return !h || h->type == WEFT_TYPE_NONE || h->status == ST_DISCONNECT;
}

void dirlist_parse(dirlist_child_t *c, char *line)
{
    dirlist_queue_t *q = c->queue_head;
    if (q && !q->stop_msg.empty()) {
        if (q->stop_msg != line) {
            deliver(q, line);
            return;
        }
        queue_pop(c);
        char end[] = ":END";
        deliver(q, end);
        delete q;
        return;
    }

    char *p = line;
    while (*p == ' ')
        p++;
    if (!q || !isdigit(static_cast<unsigned char>(*p)))
        return;
    char *after;
    unsigned long id = strtoul(p, &after, 10);
    if (id != static_cast<unsigned long>(static_cast<unsigned>(q->id)) || (*after && *after != ' '))
        return;
    p = after;
    while (*p == ' ')
        p++;
    char *second = p;
    while (*p && *p != ' ')
        p++;
    size_t second_len = static_cast<size_t>(p - second);
    while (*p == ' ')
        p++;
    if (second_len == 5 && strncasecmp(second, "start", 5) == 0) {
        char stop[32];
        snprintf(stop, sizeof stop, "%u stop", static_cast<unsigned>(q->id));
        q->stop_msg = stop;
        char follows[] = ":0 -list follows";
        deliver(q, follows);
        return;
    }
    int code = static_cast<int>(strtol(second, nullptr, 10));
    queue_pop(c);
    if (code == 0 && !(q->flags & DIRLIST_PIPE) && nobody_takes(q) && strncmp(p, "/tmp/.dirlist.", 14) == 0)
        unlink(p);  // a listing file nobody will open
    std::string text = ":" + std::to_string(code) + " " + p;
    deliver(q, text.data());
    delete q;
}

}  // namespace

int dirlist_userinput(weft_t, void *user_data, int event, int, char *line)
{
    auto *c = static_cast<dirlist_child_t *>(user_data);
    if (!c)
        return 0;
    switch (event) {
    case WEFT_PIPE_FAILED:
    case WEFT_PIPE_EXIT:
        c->handle = nullptr;
        break;
    case WEFT_INPUT:
        if (line)
            dirlist_parse(c, line);
        break;
    default:
        break;
    }
    return 0;
}
