<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja_JP" sourcelanguage="en_US">
<context>
    <name>global</name>
    <message>
        <source>%1 is initializing...</source>
        <translation>%1 を初期化しています...</translation>
    </message>
    <message>
        <source>%1 is ready.</source>
        <translation>%1 の準備ができました。</translation>
    </message>
    <message>
        <source>Tarnwell Client</source>
        <translation>Tarnwell Client</translation>
    </message>
</context>
</TS>
