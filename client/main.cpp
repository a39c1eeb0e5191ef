/*
 * Hands the arguments to the client's main routine and returns its exit code.
 */
#include "client/KAVUClnt.h"

int main(int argc, char** argv) {
    return KAVUClntMain(argc, argv);
}
