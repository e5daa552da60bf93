// Entry points that the session code calls in modules whose headers are not
// in the tree yet. Each is a plain function of its own module; the module's
// header takes its declaration over when it lands.
// Results: none.
#pragma once

struct login_node;

// Remote relay (remote.cpp).
void remote_release(login_node *t);  // ends the session's relay connection
