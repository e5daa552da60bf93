// Top-ten tables of uploaders and downloaders.
// Results: 1 when the tables were rebuilt, 0 when they were kept.
#pragma once

// Rebuilds the eight tables from every user record and its quota record (the held
// one of a logged-in user): 1, or 0 when the user file is not open or a read failed (tables kept).
int user_top();
