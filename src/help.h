// Syntax help texts of the FTP and SITE commands.
// Results: help_commands gives what its reply gave (0).
#pragma once

struct login_node;

void help_get4letter(const char *word, char *key);       // lookup key of a command word into key[6]
int help_commands(login_node *login, const char *word);  // sends the help text of word, or 502
