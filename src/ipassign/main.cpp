#include "ipassign/ipassign.h"

// Takes no arguments and reads no configuration.
int main() {
    return ipassign::serve();
}
