// Build placeholder until the first server module lands.
