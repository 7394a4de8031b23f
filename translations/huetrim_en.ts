<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="ja">
<context>
    <name>huetrim::HelpWindow</name>
    <message>
        <source>Hue Trimmer ヘルプ</source>
        <translation>Hue Trimmer Help</translation>
    </message>
</context>
<context>
    <name>huetrim::RetouchMenu</name>
    <message>
        <source>ﾌﾟﾗｸﾞｲﾝについて</source>
        <translation>About Plug-ins</translation>
    </message>
    <message>
        <source>ﾌﾟﾗｸﾞｲﾝにこのｺﾏﾝﾄﾞがありません</source>
        <translation>The plug-in does not have this command.</translation>
    </message>
    <message>
        <source>ﾌﾟﾗｸﾞｲﾝが正しい画像を返しませんでした</source>
        <translation>The plug-in did not return a valid picture.</translation>
    </message>
</context>
<context>
    <name>huetrim::SaveCommand</name>
    <message>
        <source>JPEG圧縮中...</source>
        <translation>Compressing JPEG...</translation>
    </message>
    <message>
        <source>GIF圧縮中...</source>
        <translation>Compressing GIF...</translation>
    </message>
    <message>
        <source>フルカラーファイル以外は
<byte value="xd"/>JPEG形式でセーブできません</source>
        <translation>Only full-colour pictures
<byte value="xd"/>can be saved as JPEG.</translation>
    </message>
    <message>
        <source>フルカラーファイルは
<byte value="xd"/>GIF形式でセーブできません</source>
        <translation>Full-colour pictures
<byte value="xd"/>cannot be saved as GIF.</translation>
    </message>
    <message>
        <source>は存在します<byte value="xd"/>
上書きしますか？</source>
        <translation> already exists.<byte value="xd"/>
Do you want to replace it?</translation>
    </message>
    <message>
        <source>PNG圧縮中...</source>
        <translation>Compressing PNG...</translation>
    </message>
    <message>
        <source>フルカラーファイルは
<byte value="xd"/>透過PNG形式でセーブできません</source>
        <translation>Full-colour pictures
<byte value="xd"/>cannot be saved as transparent PNG.</translation>
    </message>
</context>
<context>
    <name>huetrim::TAboutForm</name>
    <message>
        <source>HueTrimmer について</source>
        <translation>About HueTrimmer</translation>
    </message>
    <message>
        <source>了解</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>ﾚｼﾞｽﾄﾘの破棄(&amp;U)</source>
        <translation>&amp;Erase Settings</translation>
    </message>
    <message>
        <source>ﾍﾙﾌﾟ(&amp;H)</source>
        <translation>&amp;Help</translation>
    </message>
    <message>
        <source>レジストリ情報を破棄しますか？</source>
        <translation>Erase all the settings of Hue Trimmer?</translation>
    </message>
    <message>
        <source>レジストリの破棄</source>
        <translation>Erase Settings</translation>
    </message>
    <message>
        <source>レジストリ情報を破棄しました</source>
        <translation>The settings have been erased.</translation>
    </message>
</context>
<context>
    <name>huetrim::TArcForm</name>
    <message>
        <source>アーカイブからロード</source>
        <translation>Open from Archive</translation>
    </message>
    <message>
        <source>了解</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>全選択</source>
        <translation>Select All</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>全解除</source>
        <translation>Clear All</translation>
    </message>
</context>
<context>
    <name>huetrim::TClrArgForm</name>
    <message>
        <source>色調整</source>
        <translation>Colour Adjustment</translation>
    </message>
    <message>
        <source>ガンマ値</source>
        <translation>Gamma</translation>
    </message>
    <message>
        <source>試行(&amp;P)</source>
        <translation>&amp;Preview</translation>
    </message>
    <message>
        <source>戻す(&amp;U)</source>
        <translation>&amp;Undo</translation>
    </message>
    <message>
        <source>了解</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>初期値</source>
        <translation>Defaults</translation>
    </message>
    <message>
        <source>ﾍﾙﾌﾟ(&amp;H)</source>
        <translation>&amp;Help</translation>
    </message>
    <message>
        <source>&apos;%1&apos; は正しい数値ではありません。</source>
        <translation>&apos;%1&apos; is not a valid number.</translation>
    </message>
    <message>
        <source>この画像は色調整できません。</source>
        <translation>The colours of this picture cannot be adjusted.</translation>
    </message>
</context>
<context>
    <name>huetrim::TDataForm</name>
    <message>
        <source>画像情報</source>
        <translation>Image Information</translation>
    </message>
    <message>
        <source>Format：</source>
        <translation>Format: </translation>
    </message>
    <message>
        <source>Width：</source>
        <translation>Width: </translation>
    </message>
    <message>
        <source>Height：</source>
        <translation>Height: </translation>
    </message>
    <message>
        <source>BitCount：</source>
        <translation>Bits per pixel: </translation>
    </message>
    <message>
        <source>Compress：</source>
        <translation>Compressed: </translation>
    </message>
    <message>
        <source>SizeImage：</source>
        <translation>Image size: </translation>
    </message>
    <message>
        <source>(Compressed)：</source>
        <translation>(compressed): </translation>
    </message>
    <message>
        <source>XpixelsPerInch：</source>
        <translation>X pixels per inch: </translation>
    </message>
    <message>
        <source>YpixelsPerInch：</source>
        <translation>Y pixels per inch: </translation>
    </message>
    <message>
        <source>了解</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>No</source>
        <translation>No</translation>
    </message>
</context>
<context>
    <name>huetrim::TMainForm</name>
    <message>
        <source>HueTrimmer  (無題)</source>
        <translation>HueTrimmer  (untitled)</translation>
    </message>
    <message>
        <source>ﾌｧｲﾙ(&amp;F)</source>
        <translation>&amp;File</translation>
    </message>
    <message>
        <source>ロード(&amp;L)</source>
        <translation>&amp;Open...</translation>
    </message>
    <message>
        <source>上書きセーブ(&amp;S)</source>
        <translation>&amp;Save</translation>
    </message>
    <message>
        <source>名前を付けてセーブ(&amp;A)</source>
        <translation>Save &amp;As...</translation>
    </message>
    <message>
        <source>印刷(&amp;P)</source>
        <translation>&amp;Print...</translation>
    </message>
    <message>
        <source>終了(&amp;X)</source>
        <translation>E&amp;xit</translation>
    </message>
    <message>
        <source>編集(&amp;E)</source>
        <translation>&amp;Edit</translation>
    </message>
    <message>
        <source>元に戻す(&amp;U)</source>
        <translation>&amp;Undo</translation>
    </message>
    <message>
        <source>複写(&amp;C)</source>
        <translation>&amp;Copy</translation>
    </message>
    <message>
        <source>張り付け(&amp;V)</source>
        <translation>&amp;Paste</translation>
    </message>
    <message>
        <source>操作(&amp;R)</source>
        <translation>&amp;Image</translation>
    </message>
    <message>
        <source>減色(&amp;Q)</source>
        <translation>&amp;Reduce Colours</translation>
    </message>
    <message>
        <source>色調整(&amp;A)...</source>
        <translation>&amp;Adjust Colours...</translation>
    </message>
    <message>
        <source>拡大縮小(&amp;S)</source>
        <translation>Re&amp;size</translation>
    </message>
    <message>
        <source>速度優先(&amp;S)</source>
        <translation>Favour &amp;Speed...</translation>
    </message>
    <message>
        <source>品質優先(&amp;Q)</source>
        <translation>Favour &amp;Quality...</translation>
    </message>
    <message>
        <source>表示(&amp;D)</source>
        <translation>&amp;View</translation>
    </message>
    <message>
        <source>画像情報(&amp;D)...</source>
        <translation>Image &amp;Information...</translation>
    </message>
    <message>
        <source>ｵﾌﾟｼｮﾝ(&amp;O)</source>
        <translation>&amp;Options</translation>
    </message>
    <message>
        <source>設定(&amp;C)...</source>
        <translation>&amp;Settings...</translation>
    </message>
    <message>
        <source>プリセットの設定(&amp;P)...</source>
        <translation>&amp;Preset Colours...</translation>
    </message>
    <message>
        <source>ﾍﾙﾌﾟ(&amp;H)</source>
        <translation>&amp;Help</translation>
    </message>
    <message>
        <source>ﾄﾋﾟｯｸの検索(&amp;H)</source>
        <translation>&amp;Help Topics</translation>
    </message>
    <message>
        <source>Hue Trimmerについて(&amp;A)</source>
        <translation>&amp;About Hue Trimmer</translation>
    </message>
    <message>
        <source>ﾌﾟﾗｸﾞｲﾝについて(&amp;P)</source>
        <translation>About &amp;Plug-ins</translation>
    </message>
    <message>
        <source>Windows BMP(非圧縮)</source>
        <translation>Windows BMP (uncompressed)</translation>
    </message>
    <message>
        <source>Windows BMP(RLE圧縮)</source>
        <translation>Windows BMP (RLE compressed)</translation>
    </message>
    <message>
        <source>JPEG(Normal)</source>
        <translation>JPEG (baseline)</translation>
    </message>
    <message>
        <source>JPEG(Progressive)</source>
        <translation>JPEG (progressive)</translation>
    </message>
    <message>
        <source>GIF87a(Non-Interlaced)</source>
        <translation>GIF87a (non-interlaced)</translation>
    </message>
    <message>
        <source>GIF87a(Interlaced)</source>
        <translation>GIF87a (interlaced)</translation>
    </message>
    <message>
        <source>透明化GIF(89a, Ni)</source>
        <translation>Transparent GIF (89a, non-interlaced)</translation>
    </message>
    <message>
        <source>透明化GIF(89a, i)</source>
        <translation>Transparent GIF (89a, interlaced)</translation>
    </message>
    <message>
        <source>Bitmap(1-24bit)</source>
        <translation>Bitmap(1-24bit)</translation>
    </message>
    <message>
        <source>All Files</source>
        <translation>All Files</translation>
    </message>
    <message>
        <source>変更されています<byte value="xd"/>
セーブしますか？</source>
        <translation>The picture has been changed.<byte value="xd"/>
Do you want to save it?</translation>
    </message>
    <message>
        <source>Susie Plug-inのｲﾝｽﾄｰﾙ:</source>
        <translation>Installing Susie plug-in: </translation>
    </message>
    <message>
        <source>ﾌｧｲﾙが有りません</source>
        <translation>The file does not exist.</translation>
    </message>
    <message>
        <source>ロード中...</source>
        <translation>Loading...</translation>
    </message>
    <message>
        <source>画像の読み込み</source>
        <translation>Open Picture</translation>
    </message>
    <message>
        <source>画像が開かれていません。</source>
        <translation>No picture is open.</translation>
    </message>
    <message>
        <source>拡大縮小の指定が正しくありません。</source>
        <translation>The resize settings are not valid.</translation>
    </message>
    <message>
        <source>拡大縮小後の幅または高さが0ドットになるため、拡大縮小できません。</source>
        <translation>The picture cannot be resized: its width or height would become 0 pixels.</translation>
    </message>
    <message>
        <source>メモリが足りないか画像が壊れているため、拡大縮小できません。</source>
        <translation>The picture cannot be resized: there is not enough memory, or the picture is damaged.</translation>
    </message>
    <message>
        <source>拡縮中...</source>
        <translation>Resizing...</translation>
    </message>
    <message>
        <source>&apos;%1&apos; is not a valid integer value</source>
        <translation>&apos;%1&apos; is not a valid integer value</translation>
    </message>
    <message>
        <source>Retouch Plug-inのｲﾝｽﾄｰﾙ:</source>
        <translation>Installing retouch plug-in: </translation>
    </message>
    <message>
        <source>ファイルを開けません</source>
        <translation>The file cannot be opened.</translation>
    </message>
    <message>
        <source>読み込み中にエラーが発生しました</source>
        <translation>An error occurred while reading the file.</translation>
    </message>
    <message>
        <source>BMPファイルではありません</source>
        <translation>This is not a BMP file.</translation>
    </message>
    <message>
        <source>対応していないヘッダサイズです(12, 40, 64バイトのみ)</source>
        <translation>Unsupported header size (only 12, 40 and 64 bytes are read).</translation>
    </message>
    <message>
        <source>対応していないビット数です(1, 4, 8, 24ビットのみ)</source>
        <translation>Unsupported bit depth (only 1, 4, 8 and 24 bits are read).</translation>
    </message>
    <message>
        <source>幅または高さが正しくありません(トップダウン形式は読めません)</source>
        <translation>The width or height is not valid (top-down bitmaps are not read).</translation>
    </message>
    <message>
        <source>ファイルが途中で切れています</source>
        <translation>The file is truncated.</translation>
    </message>
    <message>
        <source>画像が大きすぎます</source>
        <translation>The picture is too large.</translation>
    </message>
    <message>
        <source>対応していない圧縮形式です</source>
        <translation>Unsupported compression.</translation>
    </message>
    <message>
        <source>画像が大きすぎます(2^30画素まで)</source>
        <translation>The picture is too large (at most 2^30 pixels).</translation>
    </message>
    <message>
        <source>ﾘﾓｰﾄ制御は使えません: %1</source>
        <translation>Remote control unavailable: %1</translation>
    </message>
    <message>
        <source>Plug-inを読み込みません:%1 (相対ﾊﾟｽのﾌｫﾙﾀﾞは検索しません)</source>
        <translation>Plug-ins not loaded: %1 (relative folders are not searched)</translation>
    </message>
    <message>
        <source>Plug-inを読み込みません:%1 (他のﾕｰｻﾞｰが書き込めます)</source>
        <translation>Plug-in not loaded: %1 (other users can write to it)</translation>
    </message>
    <message>
        <source>Plug-inを読み込みません:%1 (所有者が他のﾕｰｻﾞｰです)</source>
        <translation>Plug-in not loaded: %1 (it belongs to another user)</translation>
    </message>
    <message>
        <source>Plug-inを読み込みません:%1 (通常のﾌｧｲﾙではありません)</source>
        <translation>Plug-in not loaded: %1 (not a regular file)</translation>
    </message>
    <message>
        <source>PNG</source>
        <translation>PNG</translation>
    </message>
    <message>
        <source>透過PNG</source>
        <translation>Transparent PNG</translation>
    </message>
    <message>
        <source>すべての画像</source>
        <translation>All Pictures</translation>
    </message>
</context>
<context>
    <name>huetrim::TOptForm</name>
    <message>
        <source>Windows BMP(非圧縮)</source>
        <translation>Windows BMP (uncompressed)</translation>
    </message>
    <message>
        <source>Windows BMP(RLE圧縮)</source>
        <translation>Windows BMP (RLE compressed)</translation>
    </message>
    <message>
        <source>JPEG(Normal)</source>
        <translation>JPEG (baseline)</translation>
    </message>
    <message>
        <source>JPEG(Progressive)</source>
        <translation>JPEG (progressive)</translation>
    </message>
    <message>
        <source>GIF87a(NonInterlaced)</source>
        <translation>GIF87a (non-interlaced)</translation>
    </message>
    <message>
        <source>GIF87a(Interlaced)</source>
        <translation>GIF87a (interlaced)</translation>
    </message>
    <message>
        <source>透明化GIF(89a,Ni)</source>
        <translation>Transparent GIF (89a, non-interlaced)</translation>
    </message>
    <message>
        <source>透明化GIF(89a,i)</source>
        <translation>Transparent GIF (89a, interlaced)</translation>
    </message>
    <message>
        <source>設定</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>出力形式</source>
        <translation>Output Format</translation>
    </message>
    <message>
        <source>減色色数</source>
        <translation>Colour Count</translation>
    </message>
    <message>
        <source>システム色を使用</source>
        <translation>Use System Colours</translation>
    </message>
    <message>
        <source>ディザリング</source>
        <translation>Dithering</translation>
    </message>
    <message>
        <source>JPEG圧縮品質</source>
        <translation>JPEG Quality</translation>
    </message>
    <message>
        <source>低</source>
        <translation>Low</translation>
    </message>
    <message>
        <source>高</source>
        <translation>High</translation>
    </message>
    <message>
        <source>初期品質</source>
        <translation>Precision</translation>
    </message>
    <message>
        <source>Bits</source>
        <translation>bits</translation>
    </message>
    <message>
        <source>使用メモリ</source>
        <translation>Memory</translation>
    </message>
    <message>
        <source>KB</source>
        <translation>KB</translation>
    </message>
    <message>
        <source>画像設定</source>
        <translation>Image</translation>
    </message>
    <message>
        <source>参照...</source>
        <translation>Browse...</translation>
    </message>
    <message>
        <source>自動減色</source>
        <translation>Reduce Automatically</translation>
    </message>
    <message>
        <source>セーブの確認</source>
        <translation>Confirm Saving</translation>
    </message>
    <message>
        <source>ステータスバー表示</source>
        <translation>Show Status Bar</translation>
    </message>
    <message>
        <source>Susieのﾃﾞｨﾚｸﾄﾘ</source>
        <translation>Susie Plug-in Folder</translation>
    </message>
    <message>
        <source>ﾌﾟﾗｸﾞｲﾝのﾃﾞｨﾚｸﾄﾘ</source>
        <translation>Retouch Plug-in Folder</translation>
    </message>
    <message>
        <source>入力画像形式</source>
        <translation>Input Type</translation>
    </message>
    <message>
        <source>出力画像形式</source>
        <translation>Output Type</translation>
    </message>
    <message>
        <source>表示倍率</source>
        <translation>Zoom</translation>
    </message>
    <message>
        <source>総合設定</source>
        <translation>General</translation>
    </message>
    <message>
        <source>了解</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>保存(&amp;S)</source>
        <translation>&amp;Save</translation>
    </message>
    <message>
        <source>ﾍﾙﾌﾟ(&amp;H)</source>
        <translation>&amp;Help</translation>
    </message>
    <message>
        <source>ディレクトリの指定</source>
        <translation>Choose Folder</translation>
    </message>
    <message>
        <source>Susie Plugin(*.spi)</source>
        <translation>Susie Plug-in (*.spi)</translation>
    </message>
    <message>
        <source>Retouch Plugin(*.hrp)</source>
        <translation>Retouch Plug-in (*.hrp)</translation>
    </message>
    <message>
        <source>プラグインのディレクトリの変更は，</source>
        <translation>Please note that changes to the plug-in folders take effect only after you </translation>
    </message>
    <message>
        <source>保存後，</source>
        <translation>save the settings and </translation>
    </message>
    <message>
        <source>再起動しないと</source>
        <translation>restart Hue Trimmer.</translation>
    </message>
    <message>
        <source>有効になりませんのでご注意下さい。</source>
        <translation>Until then the old folders stay in use.</translation>
    </message>
    <message>
        <source>環境を保存しました</source>
        <translation>The settings have been saved.</translation>
    </message>
    <message>
        <source>PNG</source>
        <translation>PNG</translation>
    </message>
    <message>
        <source>透過PNG</source>
        <translation>Transparent PNG</translation>
    </message>
    <message>
        <source>組織的ディザ</source>
        <translation>Ordered Dither</translation>
    </message>
    <message>
        <source>誤差拡散</source>
        <translation>Error Diffusion</translation>
    </message>
    <message>
        <source>パレット最適化</source>
        <translation>Refine Palette</translation>
    </message>
    <message>
        <source>自動</source>
        <translation>Automatic</translation>
    </message>
    <message>
        <source>スレッド数</source>
        <translation>Threads</translation>
    </message>
</context>
<context>
    <name>huetrim::TPresetForm</name>
    <message>
        <source>Hue Trimmer [プリセットの設定]</source>
        <translation>Hue Trimmer [Preset Colours]</translation>
    </message>
    <message>
        <source>削除</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>クリア</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>了解</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>ﾍﾙﾌﾟ(&amp;H)</source>
        <translation>&amp;Help</translation>
    </message>
</context>
<context>
    <name>huetrim::TPrintForm</name>
    <message>
        <source>PDF (*.pdf)</source>
        <translation>PDF (*.pdf)</translation>
    </message>
    <message>
        <source>印刷の設定</source>
        <translation>Print Settings</translation>
    </message>
    <message>
        <source>ﾌﾟﾘﾝﾀ：</source>
        <translation>Printer: </translation>
    </message>
    <message>
        <source>ﾎﾟｰﾄ：</source>
        <translation>Port: </translation>
    </message>
    <message>
        <source>解像度：</source>
        <translation>Resolution: </translation>
    </message>
    <message>
        <source>ﾌﾟﾘﾝﾀ...</source>
        <translation>Printer...</translation>
    </message>
    <message>
        <source>用紙方向</source>
        <translation>Orientation</translation>
    </message>
    <message>
        <source>縦(&amp;P)</source>
        <translation>&amp;Portrait</translation>
    </message>
    <message>
        <source>横(&amp;L)</source>
        <translation>&amp;Landscape</translation>
    </message>
    <message>
        <source>ﾄﾞｷｭﾒﾝﾄｻｲｽﾞ</source>
        <translation>Document Size</translation>
    </message>
    <message>
        <source>等倍</source>
        <translation>Actual Size</translation>
    </message>
    <message>
        <source>縦フィット</source>
        <translation>Fit Height</translation>
    </message>
    <message>
        <source>横フィット</source>
        <translation>Fit Width</translation>
    </message>
    <message>
        <source>任意</source>
        <translation>Custom</translation>
    </message>
    <message>
        <source>ｻｲｽﾞ選択</source>
        <translation>Size</translation>
    </message>
    <message>
        <source>サイズ 横</source>
        <translation>Width</translation>
    </message>
    <message>
        <source>縦</source>
        <translation>Height</translation>
    </message>
    <message>
        <source>倍率</source>
        <translation>Scale</translation>
    </message>
    <message>
        <source>左上</source>
        <translation>Top Left</translation>
    </message>
    <message>
        <source>右上</source>
        <translation>Top Right</translation>
    </message>
    <message>
        <source>左下</source>
        <translation>Bottom Left</translation>
    </message>
    <message>
        <source>右下</source>
        <translation>Bottom Right</translation>
    </message>
    <message>
        <source>上下中央</source>
        <translation>Centre Vertically</translation>
    </message>
    <message>
        <source>左右中央</source>
        <translation>Centre Horizontally</translation>
    </message>
    <message>
        <source>用紙中央</source>
        <translation>Centre of Page</translation>
    </message>
    <message>
        <source>位置選択</source>
        <translation>Position</translation>
    </message>
    <message>
        <source>ﾏｰｼﾞﾝ 左</source>
        <translation>Margin Left</translation>
    </message>
    <message>
        <source>上</source>
        <translation>Top</translation>
    </message>
    <message>
        <source>Ok</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>ｷｬﾝｾﾙ</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>ﾍﾙﾌﾟ(&amp;H)</source>
        <translation>&amp;Help</translation>
    </message>
    <message>
        <source>ﾄﾞｷｭﾒﾝﾄｻｲｽﾞ：%1x%2</source>
        <translation>Document size: %1x%2</translation>
    </message>
    <message>
        <source>解像度:</source>
        <translation>Resolution: </translation>
    </message>
    <message>
        <source>印刷を開始できませんでした</source>
        <translation>Printing could not be started.</translation>
    </message>
    <message>
        <source>印刷に失敗しました</source>
        <translation>Printing failed.</translation>
    </message>
    <message>
        <source>ﾌﾟﾘﾝﾀの選択</source>
        <translation>Choose Printer</translation>
    </message>
    <message>
        <source>このﾌﾟﾘﾝﾀを使う(&amp;U)</source>
        <translation>&amp;Use This Printer</translation>
    </message>
    <message>
        <source>印刷するﾌﾟﾘﾝﾀとその設定を選びます（印刷はまだしません）</source>
        <translation>Chooses the printer and its options (does not print yet)</translation>
    </message>
</context>
<context>
    <name>huetrim::TResizeForm</name>
    <message>
        <source>拡大縮小</source>
        <translation>Resize</translation>
    </message>
    <message>
        <source>基準</source>
        <translation>Unit</translation>
    </message>
    <message>
        <source>ﾄﾞｯﾄ</source>
        <translation>Pixels</translation>
    </message>
    <message>
        <source>横</source>
        <translation>Width</translation>
    </message>
    <message>
        <source>縦</source>
        <translation>Height</translation>
    </message>
    <message>
        <source>縦横比連動</source>
        <translation>Keep Aspect Ratio</translation>
    </message>
    <message>
        <source>一斉変換</source>
        <translation>Resize in All Windows</translation>
    </message>
    <message>
        <source>了解</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>ﾍﾙﾌﾟ(&amp;H)</source>
        <translation>&amp;Help</translation>
    </message>
    <message>
        <source>速度優先拡縮の指定</source>
        <translation>Resize, Favouring Speed</translation>
    </message>
    <message>
        <source>品質優先拡縮の指定</source>
        <translation>Resize, Favouring Quality</translation>
    </message>
</context>
<context>
    <name>huetrim::TStatusForm</name>
    <message>
        <source>使用色数：</source>
        <translation>Colours used: </translation>
    </message>
    <message>
        <source>メモリ使用率：</source>
        <translation>Memory used: </translation>
    </message>
    <message>
        <source>経過時間：</source>
        <translation>Elapsed: </translation>
    </message>
    <message>
        <source>合計時間：</source>
        <translation>Total: </translation>
    </message>
    <message>
        <source>ステータス</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>頻度検出</source>
        <translation>Counting</translation>
    </message>
    <message>
        <source>減色</source>
        <translation>Reducing</translation>
    </message>
    <message>
        <source>割り当て</source>
        <translation>Mapping</translation>
    </message>
    <message>
        <source>変換</source>
        <translation>Converting</translation>
    </message>
    <message>
        <source>中止</source>
        <translation>Stop</translation>
    </message>
</context>
</TS>
