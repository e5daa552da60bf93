// Linked with every object of one layer and the layers below it: it links
// only while that layer calls nothing above it.
int main() { return 0; }
