// Announcer: configured bots (the UDP side comes with the announcer itself).
#include "irc.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "conf.h"

irc_botconf *irc_botconf_head = nullptr;

void irc_addbot(const char *host, int port, const char *password) {
  irc_botconf *bot = static_cast<irc_botconf *>(calloc(1, sizeof(irc_botconf)));
  if (!bot) return;  // out of memory: the bot is left out
  bot->host = strdup(host);
  bot->pass = strdup(password);
  if (!bot->host || !bot->pass) {
    free(bot->host);
    free(bot->pass);
    free(bot);
    return;
  }
  bot->port = port;
  bot->next = irc_botconf_head;
  irc_botconf_head = bot;
}

void irc_botconf_free() {
  while (irc_botconf_head) {
    irc_botconf *bot = irc_botconf_head;
    irc_botconf_head = bot->next;
    OPENSSL_cleanse(bot->pass, strlen(bot->pass));
    free(bot->pass);
    free(bot->host);
    free(bot);
  }
}
