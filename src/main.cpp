#include "application.hpp"

int main() {
    ostrel::application::run();
}
