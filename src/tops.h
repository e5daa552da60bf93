// Top-ten tables of uploaders and downloaders.
#pragma once

void user_top();  // rebuilds the top-ten tables
