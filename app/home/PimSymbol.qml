import QtQuick

// One of the app's own symbols, named like the system symbol it stands for
// ("network", "arrow.up.right"), drawn in `color` at `size` points square.
// Decoration: the text beside it says what it means.
Image {
    id: symbol

    required property string name
    property color color: "black"
    property real size: 16

    width: size
    height: size
    sourceSize: Qt.size(size, size)
    fillMode: Image.PreserveAspectFit
    source: "image://symbol/" + name + "/" + color.toString().slice(1, 7)
    Accessible.ignored: true
}
