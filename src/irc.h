// Announcer: the bots configured by ircbot blocks.
#pragma once

// One configured bot, newest first; the announcer opens its handle and key from it.
struct irc_botconf {
  char *host;         // copy of the configured address
  int port;           // UDP port
  char *pass;         // copy of the password until the key schedule is made; wiped when freed
  irc_botconf *next;
};

extern irc_botconf *irc_botconf_head;

void irc_addbot(const char *host, int port, const char *password);  // one ircbot block
void irc_botconf_free();                                            // forgets every configured bot
