// Top-ten tables of uploaders and downloaders.
// Results: none; the screens write into the reply buffer.
#pragma once

// Rebuilds the eight tables from every user record and its quota record (the held
// one of a logged-in user): 1, or 0 when the user file is not open (tables kept).
int user_top();
