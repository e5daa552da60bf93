// Paths under the served root, identity switches and file operations.
#pragma once

void file_load();       // enters the served root (chroot or in software)
void file_goroot();     // effective user root, around one file operation
void file_gononroot();  // back to the unprivileged identity
void file_readwall();   // reads the wall file into the wall entries
void file_undot(char *path);  // folds ".", ".." and doubled slashes in place
