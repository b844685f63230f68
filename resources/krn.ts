<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko_KR" sourcelanguage="en_US">
<context>
    <name>global</name>
    <message>
        <source>%1 is initializing...</source>
        <translation>%1 초기화 중...</translation>
    </message>
    <message>
        <source>%1 is ready.</source>
        <translation>%1 준비가 완료되었습니다.</translation>
    </message>
    <message>
        <source>Tarnwell Client</source>
        <translation>Tarnwell Client</translation>
    </message>
</context>
</TS>
