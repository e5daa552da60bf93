// Data connections of a session: PORT, PASV and EPSV, transfers, listings and their end.
// Results: functions that make a node give it or null after replying; int functions give 0, or -1
// after the refusal was replied; event handlers follow weft.
#pragma once
#include "data_record.h"
#include "login.h"
#include "weft.h"

// Nodes, PORT and the passive listener.
data_node *data_init(login_node *t, int nocheck);      // new node, or the waiting passive one; null after 425
data_node *data_findtype(login_node *t, int type);     // first node whose type equals type
void data_clearall(login_node *t);                     // closes all but recent announced transfers
data_node *data_pasv(login_node *t, weft_t listener);  // the listener becomes the passive node
int data_process(data_node *d);                        // opens the active-mode connection
void data_connected(data_node *d);                     // starts a connected node (main loop, NLST)
int data_secure_refused(login_node *t, int port);      // secure-data rule: 1 after the refusal
int data_port(login_node *t, char *args);              // PORT after the checks of its handler
// PORT's address and port, and the rules on them: 0, or -1 after the refusal.
int data_port_check(login_node *t, const char *args, unsigned long *addr, int *port);
int data_passive(login_node *t, int epsv);  // PASV, "P@SV" (0) and EPSV (1)
int data_pasv_range(int *start, int *end);  // 1 and the passive ports when the range is sound, else 0

// Transfers and their end.
data_node *data_list(login_node *t, char *options, char *path);     // LIST and STAT with a path
data_node *data_nlst(login_node *t, char *options, char *path);     // NLST
int data_set_arguments(int flags, const char *options, int extra);  // option letters to listing flags
data_node *data_retr(login_node *t, char *path);                    // RETR of a checked real path
data_node *data_stor(login_node *t, char *path, int append);        // STOR, APPE (append DATA_APPE)
int data_rnfr(login_node *t, char *path);
int data_rnto(login_node *t, char *path);
void data_close(data_node *d);         // ends the node: 226 when announced
void data_update_stats(data_node *d);  // the transfer accounting, once
void data_set_rate_in(data_node *d);
void data_set_rate_out(data_node *d);

// Event handlers.
int data_handler(weft_t node, void *user_data, int event, int size, char *line);
int data_list_handler(weft_t node, void *user_data, int event, int size, char *line);
int data_file_read_handler(weft_t node, void *user_data, int event, int size, char *line);
int data_file_write_handler(weft_t node, void *user_data, int event, int size, char *line);
