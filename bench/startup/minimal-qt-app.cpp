// The floor of the start-up benchmark: a Qt Widgets program that connects to the display and exits.

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return 0;
}
