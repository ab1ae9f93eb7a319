// A bare Qt window with as many widgets of each kind as the main window, and nothing else: the
// yardstick for the program's start-up time and memory.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

// Builds one window, fills it and its three tab pages with fixed counts of widgets, shows it and
// closes it as soon as the event loop turns, so a run covers start-up and teardown. Parents own
// the widgets, and the window is destroyed before the application object.
int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QWidget window;
    window.resize(542, 511);
    auto* tabs = new QTabWidget(&window);
    tabs->setGeometry(8, 200, 526, 187);
    QWidget* pages[3];
    // By reference, so the array keeps each page for the loops below; addTab makes the tab widget
    // its owner.
    for (auto*& page : pages) {
        page = new QWidget;
        tabs->addTab(page, QStringLiteral("Сторінка"));
    }
    auto place = [](QWidget* widget, int index) {
        // Four columns, filled row by row: index 6 is column 2, row 1, so x = 268 and y = 30.
        widget->setGeometry(8 + (index % 4) * 130, 4 + (index / 4) * 26, 120, 22);
    };
    for (int i = 0; i < 16; ++i)
        place(new QLabel(QStringLiteral("Напис %1").arg(i), pages[i % 3]), i);
    for (int i = 0; i < 11; ++i)
        place(new QPushButton(QStringLiteral("Кнопка %1").arg(i), pages[i % 3]), i + 4);
    for (int i = 0; i < 3; ++i)
        place(new QGroupBox(QStringLiteral("Група"), &window), i);
    for (int i = 0; i < 2; ++i) {
        auto* combo = new QComboBox(pages[i]);
        for (int item = 0; item < 26; ++item)
            combo->addItem(QStringLiteral("Пункт %1").arg(item));
        place(combo, 20);
    }
    for (int i = 0; i < 9; ++i)
        place(new QLineEdit(pages[i % 3]), i + 8);
    for (int i = 0; i < 5; ++i)
        place(new QCheckBox(QStringLiteral("Прапорець"), pages[i % 3]), i + 12);
    auto* memo = new QPlainTextEdit(&window);
    memo->setGeometry(8, 412, 524, 91);
    auto* menu = new QMenu(&window);
    for (int i = 0; i < 5; ++i)
        menu->addAction(QStringLiteral("Дія %1").arg(i));

    window.show();
    // Fires only once exec runs; closing the last window then ends exec.
    QTimer::singleShot(0, &window, [&window] { window.close(); });
    return QApplication::exec();
}
