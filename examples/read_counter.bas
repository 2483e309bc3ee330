Attribute VB_Name = "NuvariReadCounter"
' NUVARI from VBA (Excel, Access, Word of Office 2010 and later, 32-bit and
' 64-bit alike): the nine functions of NUVARI.dll declared with the C
' header's types, and read_counter.c's walk through them. Import this file
' into a workbook's VBA project (File > Import File), set NuvariBin to the
' bin folder of an install, and run ReadCounter.
'
' Types: int16_t is Integer, uint8_t is Byte, int32_t is Long (32 bits in
' both Offices); a pointer argument is ByRef, an array is passed as its first
' element, ByRef. 32-bit Office calls __stdcall, the convention of the x86
' DLL; 64-bit Office has one convention, that of the x64 DLL.
Option Explicit

' The bin folder of an install: it holds x64\NUVARI.dll and x86\NUVARI.dll.
Private Const NuvariBin As String = "C:\Program Files\nuvari\bin"

Private Declare PtrSafe Function LoadLibraryW Lib "kernel32" (ByVal path As LongPtr) As LongPtr

Public Declare PtrSafe Function Nuvari_Device_Open Lib "NUVARI.dll" (ByVal deviceId As Integer) As Integer
Public Declare PtrSafe Sub Nuvari_Device_Close Lib "NUVARI.dll" (ByVal deviceId As Integer)
Public Declare PtrSafe Function Nuvari_Cycle_Set Lib "NUVARI.dll" (ByVal deviceId As Integer, _
    ByVal channel As Byte, ByVal cycle As Long) As Integer
Public Declare PtrSafe Function Nuvari_Counter_Start Lib "NUVARI.dll" (ByVal deviceId As Integer, _
    ByVal channel As Byte, ByVal mode As Byte) As Integer
Public Declare PtrSafe Function Nuvari_Counter_Stop Lib "NUVARI.dll" (ByVal deviceId As Integer, _
    ByVal channel As Byte) As Integer
Public Declare PtrSafe Function Nuvari_Status_Read Lib "NUVARI.dll" (ByVal deviceId As Integer, _
    ByVal channel As Byte, ByRef status As Byte) As Integer
Public Declare PtrSafe Function Nuvari_Counter_Read Lib "NUVARI.dll" (ByVal deviceId As Integer, _
    ByVal channel As Byte, ByRef firstValue As Long, ByRef secondValue As Long) As Integer
Public Declare PtrSafe Function Nuvari_Fifo_Cnt Lib "NUVARI.dll" (ByVal deviceId As Integer, _
    ByVal channel As Byte, ByRef count As Integer) As Integer
Public Declare PtrSafe Function Nuvari_Fifo_Read Lib "NUVARI.dll" (ByVal deviceId As Integer, _
    ByVal channel As Byte, ByRef count As Integer, ByRef firstValues As Long, _
    ByRef secondValues As Long) As Integer

Private Const Ok As Integer = 0

' Loads the NUVARI.dll of this Office's bitness; the Declares above then
' bind to it, since a DLL that is loaded already is found by its name.
Public Function Nuvari_Load(ByVal binFolder As String) As Boolean
#If Win64 Then
    Nuvari_Load = LoadLibraryW(StrPtr(binFolder & "\x64\NUVARI.dll")) <> 0
#Else
    Nuvari_Load = LoadLibraryW(StrPtr(binFolder & "\x86\NUVARI.dll")) <> 0
#End If
End Function

' Opens the first unit that answers, runs channel 0 for a moment and prints
' its status, its two values and its FIFO to the Immediate window.
Public Sub ReadCounter()
    Dim id As Integer, status As Byte, count As Integer, i As Integer
    Dim first As Long, second As Long
    Dim firstValues(0 To 7) As Long, secondValues(0 To 7) As Long

    If Not Nuvari_Load(NuvariBin) Then
        Debug.Print "cannot load NUVARI.dll from " & NuvariBin
        Exit Sub
    End If
    For id = 0 To 3
        If Nuvari_Device_Open(id) = Ok Then Exit For
    Next id
    If id = 4 Then
        Debug.Print "no unit answers with an ID from 0 to 3"
        Exit Sub
    End If
    count = 8
    ' One call after the other; the first that fails ends the walk (VBA's And
    ' would make every call, whatever the ones before it returned).
    If Not Checked("cycle set", Nuvari_Cycle_Set(id, 0, 100)) Then GoTo CloseUnit
    If Not Checked("counter start", Nuvari_Counter_Start(id, 0, 1)) Then GoTo CloseUnit
    If Not Checked("status read", Nuvari_Status_Read(id, 0, status)) Then GoTo CloseUnit
    If Not Checked("counter read", Nuvari_Counter_Read(id, 0, first, second)) Then GoTo CloseUnit
    If Not Checked("fifo read", Nuvari_Fifo_Read(id, 0, count, firstValues(0), secondValues(0))) Then _
        GoTo CloseUnit
    If Not Checked("counter stop", Nuvari_Counter_Stop(id, 0)) Then GoTo CloseUnit
    Debug.Print "unit " & id & " channel 0: running " & status & ", values " & first & " " & _
                second & ", " & count & " FIFO entries"
    For i = 0 To count - 1
        Debug.Print "  entry " & i & ": " & firstValues(i) & " " & secondValues(i)
    Next i
CloseUnit:
    Nuvari_Device_Close id
End Sub

Private Function Checked(ByVal what As String, ByVal result As Integer) As Boolean
    If result <> Ok Then Debug.Print what & " failed with status " & result
    Checked = (result = Ok)
End Function
