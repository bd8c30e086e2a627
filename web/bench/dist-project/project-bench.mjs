import { performance } from "node:perf_hooks";
import { closeSync, fsyncSync, mkdtempSync, openSync, renameSync, rmSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ExternalTokenizer, LRParser } from "@lezer/lr";
import { syntaxTree } from "@codemirror/language";
import { StateEffect, StateField } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
// src/language/tokens.ts
var LPAREN = 40;
var RPAREN = 41;
function stopsTransliteration(ch) {
	return ch < 0 || ch === 10 || ch === 13 || ch === 8232 || ch === 8233 || ch === LPAREN;
}
/**
* The parenthesised transliteration of a sound-effect line. An unclosed
* "(" still makes a token up to the line end, so a half-typed line keeps
* its shape while the translator works on it.
*/
var sfxOriginTokenizer = new ExternalTokenizer((input, stack) => {
	if (input.next !== LPAREN || !stack.canShift(1)) return;
	let offset = 1;
	for (;;) {
		const ch = input.peek(offset);
		if (ch === RPAREN) {
			input.acceptToken(1, offset + 1);
			return;
		}
		if (stopsTransliteration(ch)) break;
		offset++;
	}
	if (offset > 1) input.acceptToken(1, offset);
});
// src/language/parser.ts
/** The compiled markup parser; built once and never reconfigured in place. */
var scriptParser = LRParser.deserialize({
	version: 14,
	states: "*nOVQPOOOOQO'#C{'#C{OVQPOOObQQO'#C`OjQPO'#C_O{QQO'#CzO!TQPO'#CyOOQO'#C|'#C|QYQPOOOOQO-E6y-E6yOOQO,58z,58zO!fQPO,58zO!kQPO,58yO!|QQO'#CbO#mQPO'#CaOOQO'#C}'#C}O!nQPO,58yOOQO,59f,59fO#}QPO,59fO$SQPO,59eO$VQPO,59eOOQO-E6z-E6zOOQO1G.f1G.fO$eQPO1G.eOOQO,58|,58|O$sQPO,58|O$xQPO,58{OOQO'#Cf'#CfOOQO'#Ce'#CeO%YQPO'#CeO%_QPO'#CeO&XQQO'#CdO&`QPO'#CuO&eQ[O'#CvO&pQPO'#CxOOQO'#Cc'#CcOOQO'#DO'#DOO'ZQPO,58{OOQO-E6{-E6{OOQO1G/Q1G/QO'kQPO1G/POOQO1G.h1G.hO'yQPO1G.gOOQO'#Cg'#CgO(ZQPO,59POOQO,59P,59PO%YQPO,59POOQO'#Cj'#CjO(`QQO'#CsOOQO'#D['#D[OOQO'#DP'#DPO(}QQO'#CiOOQO,59O,59OO)UQPO,59OOOQO,59a,59aOOQO,59b,59bO)ZQPO,59bO)`QXO,59bOOQO,59d,59dOOQO-E6|-E6|OOQO1G.k1G.kO)hQPO1G.kOOQO'#Ct'#CtOOQO'#D^'#D^OOQO'#DQ'#DQO)mQQO,59_OOQO-E6}-E6}OOQO1G.j1G.jOOQO1G.|1G.|O)tQPO1G.|OOQO7+$V7+$VOOQO-E7O-E7OOOQO1G.y1G.yOOQO7+$h7+$h",
	stateData: "*Z~OwOS~OxPOyRO!UTO~OxYOzZO~OxPO{]OuRXyRX!URX~OxaOzbO~OxPO{]OumXymX!UmX~OxfO~OxPO{]OuRayRa!URa~OxhOziO~O[lObqOxPO|kO}mO!SpO!TrO~OuTXyTX{TX!UTX~P#UOxwO~OxPO{]Oumayma!Uma~O{]OuRiyRi!URi~OxyO~OuTayTa{Ta!UTa~P#UO|{O~O[}O}!OO~O_!RO`!ROa!ROb!ROc!ROd!ROe!ROf!ROz!PO!P!QO~Ox!UO~P%gOx!WO~OP!YOk!ZOx!XO~Ox![O~O[lObqO|kO}mO!SpO!TrO~OuTayTa{Ta!UTa~P&uO{]Oumiymi!Umi~OuTiyTi{Ti!UTi~P&uO[!^O~O_!aO`!aOa!aOb!aOc!aOd!aOe!aOx!`Oz!PO~Ox]X~P%gOx!eO~Ox!fO~OP!gOx!fO~O[!hO~O!R!jO~P(`Ox!kO~Of!P!R!Tk`_dbaez|xw~",
	goto: "%c!RPPP!S!X!^!h!r!x#O#U#[P#b#ePPPPPPPP#m#i!x!xP!x!S#q#v$Y$a$s$}%TPPPPPPPPP%ZP%_VVOQWVSOQWa_SU[`cdgxa^SU[`cdgxXt^juzXs^juzXo^juzXn^juzQ|mR!_!OR!VoS!Ro!TT!a!Q!cT!Ro!TVUOQWQQOWXQ[cjQ[SQcURj^SWOQReWQ`SQdUQg[Wv`dgxRxcQu^QzjT!]uzQ!ToR!d!TQ!c!QR!i!cT!So!TT!b!Q!c",
	nodeNames: "⚠ SfxOrigin Doc Page PageToken Panel PanelToken Line Text Attrib Origin Style AttribToken Content UnstyledText Bold BoldItal Ital Star Colon DoubleStar Underscore BlockText StyleBlock Newline Note Sfx SfxTranslation Source Spread SpreadToken",
	maxTerm: 52,
	nodeProps: [[
		"group",
		-2,
		3,
		29,
		"Pages",
		5,
		"Panels",
		7,
		"Lines"
	]],
	skippedNodes: [0],
	repeatNodeCount: 6,
	tokenData: "!?f~R!ROX$[XY&zYZ(SZ[&z[]$[]^(m^p$[pq&zqr)Trs$[st-Qtx$[xz%|z{/h{}$[}!OC[!O!P$[!P!QDd!Q![!!i![!]!)]!]!_$[!_!`!,m!`!b$[!b!c!0e!c!}!!i!}#R$[#R#S!4b#S#T$[#T#o!!i#o$f$[$f$g&z$g#BY!!i#BY#BZ!<T#BZ$IS!!i$IS$I_!<T$I_$I|!!i$I|$I}!>T$I}$JO!>T$JO$JT!!i$JT$JU!<T$JU$KV!!i$KV$KW!<T$KW&FU!!i&FU&FV!<T&FV;'S!!i;'S;=`!)V<%l?HT!!i?HT?HU!<T?HUO!!iU$c_kSzQOY$[Z]$[]^%b^x$[xz%|z{%b{![$[![!]%b!]#R$[#R#S%b#S$I|$[$I|$JO%b$JO;'S$[;'S;=`&t<%lO$[S%gTkSOY%bZx%bz;'S%b;'S;=`%v<%lO%bS%yP;=`<%l%bQ&RXzQOY%|Z]%|^z%|{![%|!]#R%|#S$I|%|$JO;'S%|;'S;=`&n<%lO%|Q&qP;=`<%l%|U&wP;=`<%l$[~'T_kSzQw~OY$[Z]$[]^%b^x$[xz%|z{%b{![$[![!]%b!]#R$[#R#S%b#S$I|$[$I|$JO%b$JO;'S$[;'S;=`&t<%lO$[~(XPx~!_!`([~(_P!_!`(b~(eP!_!`(h~(mO!R~~(tTkSx~OY%bZx%bz;'S%b;'S;=`%v<%lO%bV)^_!SPkSzQOY)TZ])T]^%b^x)Txz*]z{+}{![)T![!]+}!]#R)T#R#S+}#S$I|)T$I|$JO%b$JO;'S)T;'S;=`,z<%lO)TR*d[!SPzQOY*]Z]*]^z*]z{+Y{![*]![!]+Y!]#R*]#R#S+Y#S$I|*]$JO;'S*];'S;=`+w<%lO*]P+_U!SPOY+YZ]+Y^$I|+Y$JO;'S+Y;'S;=`+q<%lO+YP+tP;=`<%l+YR+zP;=`<%l*]T,UY!SPkSOY+}Z]+}]^%b^x+}xz+Yz$I|+}$I|$JO%b$JO;'S+};'S;=`,t<%lO+}T,wP;=`<%l+}V,}P;=`<%l)TV-ZayPkSzQOY$[Z]$[]^%b^s$[st.`tx$[xz%|z{%b{![$[![!]%b!]#R$[#R#S%b#S$I|$[$I|$JO%b$JO;'S$[;'S;=`&t<%lO$[V.i_!UPkSzQOY$[Z]$[]^%b^x$[xz%|z{%b{![$[![!]%b!]#R$[#R#S%b#S$I|$[$I|$JO%b$JO;'S$[;'S;=`&t<%lO$[~/obkSb~OY0wZ]0w]^3T^p0wpq2Uqx0wxz4bz{7W{![0w![!]3T!]#R0w#R#S2U#S$I|0w$I|$I}3T$I}$JO3T$JO;'S0w;'S;=`7Q<%lO0w~0|bkSOY0wZ]0w]^2U^p0wpq3Tqx0wxz4bz{2m{![0w![!]2U!]#R0w#R#S3T#S$I|0w$I|$I}2U$I}$JO2U$JO;'S0w;'S;=`7Q<%lO0w~2ZUkSOY%bZx%bz{2m{;'S%b;'S;=`%v<%lO%b~2tTkS_~OY%bZx%bz;'S%b;'S;=`%v<%lO%b~3YbkSOY0wZ]0w]^2U^p0wpq3Tqx0wxz4bz{%b{![0w![!]2U!]#R0w#R#S3T#S$I|0w$I|$I}2U$I}$JO2U$JO;'S0w;'S;=`7Q<%lO0w~4eaOY4bZ]4b]^5j^p4bpq5uqz4bz{5p{![4b![!]5j!]#R4b#R#S5u#S$I|4b$I|$I}5j$I}$JO5j$JO;'S4b;'S;=`6z<%lO4b~5mPz{5p~5uO_~~5x`OY4bZ]4b]^5j^p4bpq5uqz4b{![4b![!]5j!]#R4b#R#S5u#S$I|4b$I|$I}5j$I}$JO5j$JO;'S4b;'S;=`6z<%lO4b~6}P;=`<%l4b~7TP;=`<%l0w~7_bkSd~OY8gZ]8g]^<k^p8gpqA_qx8gxzAvz{%b{![8g![!]<k!]#R8g#R#SA_#S$I|8g$I|$I}<k$I}$JO<k$JO;'S8g;'S;=`CU<%lO8g~8lbkSOY9tZ]9t]^;R^p9tpq<kqx9txz=xz{@v{![9t![!];R!]#R9t#R#S<k#S$I|9t$I|$I};R$I}$JO;R$JO;'S9t;'S;=`@p<%lO9t~9ybkSOY9tZ]9t]^;R^p9tpq<kqx9txz=xz{;j{![9t![!];R!]#R9t#R#S<k#S$I|9t$I|$I};R$I}$JO;R$JO;'S9t;'S;=`@p<%lO9t~;WUkSOY%bZx%bz{;j{;'S%b;'S;=`%v<%lO%b~;qUkS_~OY%bZx%bz{<T{;'S%b;'S;=`%v<%lO%b~<[TkS`~OY%bZx%bz;'S%b;'S;=`%v<%lO%b~<pbkSOY9tZ]9t]^;R^p9tpq<kqx9txz=xz{%b{![9t![!];R!]#R9t#R#S<k#S$I|9t$I|$I};R$I}$JO;R$JO;'S9t;'S;=`@p<%lO9t~={aOY=xZ]=x]^?Q^p=xpq?eqz=xz{?W{![=x![!]?Q!]#R=x#R#S?e#S$I|=x$I|$I}?Q$I}$JO?Q$JO;'S=x;'S;=`@j<%lO=x~?TPz{?W~?]P_~z{?`~?eO`~~?h`OY=xZ]=x]^?Q^p=xpq?eqz=x{![=x![!]?Q!]#R=x#R#S?e#S$I|=x$I|$I}?Q$I}$JO?Q$JO;'S=x;'S;=`@j<%lO=x~@mP;=`<%l=x~@sP;=`<%l9t~@{UkSOY%bZx%bz{<T{;'S%b;'S;=`%v<%lO%b~AdUkSOY%bZx%bz{@v{;'S%b;'S;=`%v<%lO%b~AyaOY=xZ]=x]^?Q^p=xpq?eqz=xz{CO{![=x![!]?Q!]#R=x#R#S?e#S$I|=x$I|$I}?Q$I}$JO?Q$JO;'S=x;'S;=`@j<%lO=x~CRPz{?`~CXP;=`<%l8gVCe_{PkSzQOY$[Z]$[]^%b^x$[xz%|z{%b{![$[![!]%b!]#R$[#R#S%b#S$I|$[$I|$JO%b$JO;'S$[;'S;=`&t<%lO$[VDma}PkSzQOY$[Z]$[]^%b^x$[xz%|z{%b{![$[![!]%b!]!_$[!_!`Er!`#R$[#R#S%b#S$I|$[$I|$JO%b$JO;'S$[;'S;=`&t<%lO$[UEybkSzQOYErYZGRZ]Er]^HY^xErxzJ`z{HY{![Er![!]HY!]!_Er!_!`Mt!`#REr#R#SHY#S$I|Er$I|$JOHY$JO;'SEr;'S;=`!!c<%lOErQGUTO!_GR!_!`Ge!`;'SGR;'S;=`HS<%lOGRQGhVO!PGR!P!QG}!Q!_GR!_!`Ge!`;'SGR;'S;=`HS<%lOGRQHSOfQQHVP;=`<%lGRUH_XkSOYHYYZGRZxHYxzGRz!_HY!_!`Hz!`;'SHY;'S;=`JY<%lOHYUIPZkSOYHYYZGRZxHYxzGRz!PHY!P!QIr!Q!_HY!_!`Hz!`;'SHY;'S;=`JY<%lOHYUIyTfQkSOY%bZx%bz;'S%b;'S;=`%v<%lO%bUJ]P;=`<%lHYQJeazQOYJ`YZGRZ]J`]^GR^zJ`z{GR{![J`![!]GR!]!_J`!_!`Kj!`#RJ`#R#SGR#S$I|J`$I|$JOGR$JO;'SJ`;'S;=`Mn<%lOJ`QKoczQOYJ`YZGRZ]J`]^GR^zJ`z{GR{!PJ`!P!QLz!Q![J`![!]GR!]!_J`!_!`Kj!`#RJ`#R#SGR#S$I|J`$I|$JOGR$JO;'SJ`;'S;=`Mn<%lOJ`QMRXfQzQOY%|Z]%|^z%|{![%|!]#R%|#S$I|%|$JO;'S%|;'S;=`&n<%lO%|QMqP;=`<%lJ`UM{dkSzQOYErYZGRZ]Er]^HY^xErxzJ`z{HY{!PEr!P!Q! Z!Q![Er![!]HY!]!_Er!_!`Mt!`#REr#R#SHY#S$I|Er$I|$JOHY$JO;'SEr;'S;=`!!c<%lOErU! d_fQkSzQOY$[Z]$[]^%b^x$[xz%|z{%b{![$[![!]%b!]#R$[#R#S%b#S$I|$[$I|$JO%b$JO;'S$[;'S;=`&t<%lO$[U!!fP;=`<%lEr~!!rkkSzQ|~OY$[Z]$[]^%b^p$[pq!$gqv$[vw!$gwx!$gxz%|z{%b{}$[}!O!$g!O!Q$[!Q![!!i![!]%b!]!c$[!c!}!!i!}#R$[#R#S%b#S#T$[#T#o!!i#o$g$[$g$I|!!i$I|$JO!&c$JO;'S!!i;'S;=`!)V<%lO!!i~!$nkkSzQOY$[Z]$[]^%b^p$[pq!$gqv$[vw!$gwx!$gxz%|z{%b{}$[}!O!$g!O!Q$[!Q![!!i![!]%b!]!c$[!c!}!!i!}#R$[#R#S%b#S#T$[#T#o!!i#o$g$[$g$I|!!i$I|$JO!&c$JO;'S!!i;'S;=`!)V<%lO!!i~!&jbkS|~OY%bZp%bpq!'rqv%bvw!'rwx!'rz}%b}!O!'r!O!Q%b!Q![!&c![!c%b!c!}!&c!}#T%b#T#o!&c#o$g%b$g;'S!&c;'S;=`!)P<%lO!&c~!'wbkSOY%bZp%bpq!'rqv%bvw!'rwx!'rz}%b}!O!'r!O!Q%b!Q![!&c![!c%b!c!}!&c!}#T%b#T#o!&c#o$g%b$g;'S!&c;'S;=`!)P<%lO!&c~!)SP;=`<%l!&c~!)YP;=`<%l!!iV!)fg[PcQkSOX%bXY!*}Z[!*}[p%bpq!*}qx%bz$f%b$f$g!*}$g#BY%b#BY#BZ!*}#BZ$IS%b$IS$I_!*}$I_$JT%b$JT$JU!*}$JU$KV%b$KV$KW!*}$KW&FU%b&FU&FV!*}&FV;'S%b;'S;=`%v<%l?HT%b?HT?HU!*}?HUO%bT!+Ug[PkSOX%bXY!*}Z[!*}[p%bpq!*}qx%bz$f%b$f$g!*}$g#BY%b#BY#BZ!*}#BZ$IS%b$IS$I_!*}$I_$JT%b$JT$JU!*}$JU$KV%b$KV$KW!*}$KW&FU%b&FU&FV!*}&FV;'S%b;'S;=`%v<%l?HT%b?HT?HU!*}?HUO%b~!,takSzQOY$[Z]$[]^%b^x$[xz%|z{%b{![$[![!]%b!]!_$[!_!`!-y!`#R$[#R#S%b#S$I|$[$I|$JO%b$JO;'S$[;'S;=`&t<%lO$[~!.QakSzQOY$[Z]$[]^%b^x$[xz%|z{%b{![$[![!]%b!]!_$[!_!`!/V!`#R$[#R#S%b#S$I|$[$I|$JO%b$JO;'S$[;'S;=`&t<%lO$[~!/^`kSzQOY$[YZ!0`Z]$[]^%b^x$[xz%|z{%b{![$[![!]%b!]#R$[#R#S%b#S$I|$[$I|$JO%b$JO;'S$[;'S;=`&t<%lO$[~!0eO!P~~!0n_!T~kSzQOY!0eZ]!0e]^%b^x!0exz!1mz{!3_{![!0e![!]!3_!]#R!0e#R#S!3_#S$I|!0e$I|$JO%b$JO;'S!0e;'S;=`!4[<%lO!0e~!1t[!T~zQOY!1mZ]!1m^z!1mz{!2j{![!1m![!]!2j!]#R!1m#R#S!2j#S$I|!1m$JO;'S!1m;'S;=`!3X<%lO!1m~!2oU!T~OY!2jZ]!2j^$I|!2j$JO;'S!2j;'S;=`!3R<%lO!2j~!3UP;=`<%l!2j~!3[P;=`<%l!1m~!3fY!T~kSOY!3_Z]!3_]^%b^x!3_xz!2jz$I|!3_$I|$JO%b$JO;'S!3_;'S;=`!4U<%lO!3_~!4XP;=`<%l!3_~!4_P;=`<%l!0e~!4ibkSe~OY!5qZ]!5q]^!8Q^p!5qpq!7Oqx!5qxz!9_z{!7O{![!5q![!]!8Q!]#R!5q#R#S%b#S$I|!5q$I|$I}!8Q$I}$JO!8Q$JO;'S!5q;'S;=`!;}<%lO!5q~!5vbkSOY!5qZ]!5q]^!7O^p!5qpq!8Qqx!5qxz!9_z{!8Q{![!5q![!]!7O!]#R!5q#R#S!7j#S$I|!5q$I|$I}!7O$I}$JO!7O$JO;'S!5q;'S;=`!;}<%lO!5q~!7TVkSOY%bZx%bz#R%b#R#S!7j#S;'S%b;'S;=`%v<%lO%b~!7qTkSa~OY%bZx%bz;'S%b;'S;=`%v<%lO%b~!8VbkSOY!5qZ]!5q]^!7O^p!5qpq!8Qqx!5qxz!9_z{!8Q{![!5q![!]!7O!]#R!5q#R#S%b#S$I|!5q$I|$I}!7O$I}$JO!7O$JO;'S!5q;'S;=`!;}<%lO!5q~!9baOY!9_Z]!9_]^!:g^p!9_pq!:rqz!9_z{!:r{![!9_![!]!:g!]#R!9_#R#S!:m#S$I|!9_$I|$I}!:g$I}$JO!:g$JO;'S!9_;'S;=`!;w<%lO!9_~!:jP#R#S!:m~!:rOa~~!:u`OY!9_Z]!9_]^!:g^p!9_pq!:rqz!9_z{!:r{![!9_![!]!:g!]#R!9_#S$I|!9_$I|$I}!:g$I}$JO!:g$JO;'S!9_;'S;=`!;w<%lO!9_~!;zP;=`<%l!9_~!<QP;=`<%l!5q~!<`kkSzQ|~w~OY$[Z]$[]^%b^p$[pq!$gqv$[vw!$gwx!$gxz%|z{%b{}$[}!O!$g!O!Q$[!Q![!!i![!]%b!]!c$[!c!}!!i!}#R$[#R#S%b#S#T$[#T#o!!i#o$g$[$g$I|!!i$I|$JO!&c$JO;'S!!i;'S;=`!)V<%lO!!i~!>^bkS|~x~OY%bZp%bpq!'rqv%bvw!'rwx!'rz}%b}!O!'r!O!Q%b!Q![!&c![!c%b!c!}!&c!}#T%b#T#o!&c#o$g%b$g;'S!&c;'S;=`!)P<%lO!&c",
	tokenizers: [
		0,
		1,
		2,
		sfxOriginTokenizer
	],
	topRules: { "Doc": [0, 2] },
	tokenPrec: 409
});
var fallbackCounter = 0;
/** A new id: the kind, "-" and a random UUID (time and counter where the web view has no UUID source). */
function newId(kind) {
	const uuid = globalThis.crypto?.randomUUID?.();
	if (uuid) return `${kind}-${uuid}`;
	fallbackCounter += 1;
	return `${kind}-${Date.now().toString(36)}-${fallbackCounter}`;
}
function newProject() {
	return {
		version: 1,
		pages: [],
		origin: "TL",
		pairingOverrides: []
	};
}
function newPage(image) {
	return {
		id: newId("page"),
		image,
		width: 0,
		height: 0,
		spread: false,
		panels: [],
		texts: [],
		sfx: [],
		order: {
			panels: [],
			texts: []
		},
		manualOrder: {
			panels: false,
			texts: false
		}
	};
}
var SEPARATOR = /[\\/]/;
function lastSeparator(path) {
	return Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
}
function fileNameOfPath(path) {
	return path.slice(lastSeparator(path) + 1);
}
function withoutTrailingSeparator(folder) {
	return SEPARATOR.test(folder.slice(-1)) ? folder.slice(0, -1) : folder;
}
/** Absolute by the platform's rules: a leading separator, or a drive letter and a colon. */
function isAbsolutePath(path) {
	return /^[\\/]/.test(path) || /^[A-Za-z]:/.test(path);
}
var PAGE_IMAGE = /\.(png|jpe?g)$/i;
var fileNameCollator = new Intl.Collator(void 0, {
	numeric: true,
	sensitivity: "base"
});
/** The .png, .jpg and .jpeg paths, in natural file-name order (page2 before page10). */
function filterPageImages(paths) {
	return paths.filter((p) => PAGE_IMAGE.test(p)).map((path) => ({
		path,
		name: fileNameOfPath(path)
	})).sort((a, b) => fileNameCollator.compare(a.name, b.name)).map((e) => e.path);
}
/** The script page number of each project page: a spread takes two numbers. */
function pageNumbers(project) {
	const numbers = [];
	let next = 1;
	for (const page of project.pages) {
		numbers.push(next);
		next += page.spread ? 2 : 1;
	}
	return numbers;
}
function mapImages(project, map) {
	return {
		...project,
		pages: project.pages.map((page) => ({
			...page,
			image: map(page.image)
		}))
	};
}
/** Images inside the folder become relative to it; others stay as they are. */
function relativizeImages(project, folder) {
	const base = withoutTrailingSeparator(folder);
	return mapImages(project, (image) => image.startsWith(base) && SEPARATOR.test(image.charAt(base.length)) ? image.slice(base.length + 1) : image);
}
/** Relative images are joined to the folder; absolute ones are kept. */
function absolutizeImages(project, folder) {
	const base = withoutTrailingSeparator(folder);
	return mapImages(project, (image) => isAbsolutePath(image) ? image : base + "/" + image);
}
/** The sidecar text: two-space JSON, members in record order, one final line feed. */
function serializeProject(project) {
	return JSON.stringify(project, null, 2) + "\n";
}
var isObject = (v) => typeof v === "object" && v !== null;
var isFiniteNumber = (v) => typeof v === "number" && Number.isFinite(v);
var ProjectParseError = class extends Error {};
function fail(message) {
	throw new ProjectParseError(message);
}
function parseRect(v) {
	if (!Array.isArray(v) || v.length !== 4 || !v.every(isFiniteNumber)) return null;
	return [
		v[0],
		v[1],
		v[2],
		v[3]
	];
}
function parseBoxes(page, key, index) {
	const value = page[key];
	if (value === void 0) return [];
	if (!Array.isArray(value)) fail(`page ${index} ${key} is not an array`);
	return value.map((element, i) => {
		const e = isObject(element) ? element : {};
		const rect = parseRect(e.rect);
		if (typeof e.id !== "string" || rect === null) fail(`page ${index} ${key}[${i}] is malformed`);
		const box = {
			id: e.id,
			rect,
			source: e.source === "manual" ? "manual" : "detected"
		};
		if (typeof e.score === "number") box.score = e.score;
		if (typeof e.ocrText === "string") box.ocrText = e.ocrText;
		return box;
	});
}
function parseLabels(page, index) {
	const value = page.sfx;
	if (value === void 0) return [];
	if (!Array.isArray(value)) fail(`page ${index} sfx is not an array`);
	return value.map((element, i) => {
		const e = isObject(element) ? element : {};
		if (typeof e.id !== "string" || !isFiniteNumber(e.x) || !isFiniteNumber(e.y)) fail(`page ${index} sfx[${i}] is malformed`);
		return {
			id: e.id,
			x: e.x,
			y: e.y
		};
	});
}
var textsOf = (v) => Array.isArray(v) ? v.filter((e) => typeof e === "string") : [];
function checkPageHead(value, index) {
	if (!isObject(value)) fail(`page ${index} is not an object`);
	if (typeof value.id !== "string" || typeof value.image !== "string") fail(`page ${index} is missing id/image`);
}
function parseStamp(d) {
	if (!isObject(d) || typeof d.threshold !== "number") return void 0;
	return {
		threshold: d.threshold,
		checkpoint: typeof d.checkpoint === "string" ? d.checkpoint : "",
		at: typeof d.at === "string" ? d.at : ""
	};
}
/** A page whose head was checked and whose box and label lists were read. */
function parsePage(value, lists) {
	const detect = parseStamp(value.detect);
	const order = isObject(value.order) ? value.order : {};
	const manual = isObject(value.manualOrder) ? value.manualOrder : {};
	return {
		id: value.id,
		image: value.image,
		width: isFiniteNumber(value.width) ? value.width : 0,
		height: isFiniteNumber(value.height) ? value.height : 0,
		spread: value.spread === true,
		...detect ? { detect } : {},
		panels: lists.panels,
		texts: lists.texts,
		sfx: lists.sfx,
		order: {
			panels: textsOf(order.panels),
			texts: textsOf(order.texts)
		},
		manualOrder: {
			panels: manual.panels === true,
			texts: manual.texts === true
		}
	};
}
/** Reads a sidecar text; fails at the first fault with a message that names it. */
function parseProject(text) {
	const body = text.charCodeAt(0) === 65279 ? text.slice(1) : text;
	let root;
	try {
		root = JSON.parse(body);
	} catch (e) {
		throw new ProjectParseError("project file is not valid JSON: " + (e instanceof Error ? e.message : String(e)));
	}
	if (!isObject(root)) fail("project file is not a JSON object");
	if (root.version !== 1) fail(`unsupported project version ${String(JSON.stringify(root.version))} (this quibbet reads version 1)`);
	if (!Array.isArray(root.pages)) fail("project file has no pages array");
	const raw = root.pages;
	raw.forEach(checkPageHead);
	const heads = raw;
	const boxes = heads.map((page, index) => ({
		panels: parseBoxes(page, "panels", index),
		texts: parseBoxes(page, "texts", index)
	}));
	const labels = heads.map((page, index) => parseLabels(page, index));
	return {
		version: 1,
		pages: heads.map((page, index) => parsePage(page, {
			...boxes[index],
			sfx: labels[index]
		})),
		origin: typeof root.origin === "string" && root.origin !== "" ? root.origin : "TL",
		pairingOverrides: []
	};
}
// src/sourcePane/readingOrder.ts
var itemOf = (id, rect) => ({
	id,
	xmin: rect[0],
	ymin: rect[1],
	xmax: rect[2],
	ymax: rect[3]
});
var boxItem = (box) => itemOf(box.id, box.rect);
var centreX = (a) => (a.xmin + a.xmax) / 2;
var centreY = (a) => (a.ymin + a.ymax) / 2;
var widthOf = (a) => a.xmax - a.xmin;
var heightOf = (a) => a.ymax - a.ymin;
var areaOf = (a) => Math.max(0, a.xmax - a.xmin) * Math.max(0, a.ymax - a.ymin);
function overlapOf(a, b) {
	const w = Math.min(a.xmax, b.xmax) - Math.max(a.xmin, b.xmin);
	const h = Math.min(a.ymax, b.ymax) - Math.max(a.ymin, b.ymin);
	return w > 0 && h > 0 ? w * h : 0;
}
var upperMedian = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
/** Groups of items whose spans on the axis chain together; touching spans part. */
function sweepGroups(items, axis) {
	const start = axis === "x" ? (a) => a.xmin : (a) => a.ymin;
	const end = axis === "x" ? (a) => a.xmax : (a) => a.ymax;
	const sorted = items.slice().sort((a, b) => start(a) - start(b));
	const groups = [];
	let reach = -1e400;
	for (const item of sorted) {
		if (start(item) >= reach) groups.push([item]);
		else groups[groups.length - 1].push(item);
		reach = Math.max(reach, end(item));
	}
	return groups;
}
/** Frame order on one side (`orderFrames`), recursive over columns and rows. */
function orderFrames(frames, rowUnit) {
	if (frames.length <= 1) return frames.slice();
	const columns = sweepGroups(frames, "x");
	const isStack = (column) => column.length >= 3 && sweepGroups(column, "y").length === column.length;
	if (columns.length > 1 && columns.every(isStack)) return columns.reverse().flatMap((column) => orderFrames(column, rowUnit));
	const rows = sweepGroups(frames, "y");
	if (rows.length > 1) return rows.flatMap((row) => orderFrames(row, rowUnit));
	if (columns.length > 1) return columns.reverse().flatMap((column) => orderFrames(column, rowUnit));
	const band = (a) => Math.floor(a.ymin / rowUnit);
	return frames.slice().sort((a, b) => band(a) - band(b) || b.xmax - a.xmax);
}
var PROXY_HALF = 12;
var GRID = 24;
/**
* A frame that holds a smaller frame is read where its own texts, or else
* its own free area, lie: it stands in the order as a small proxy there.
*/
function orderSide(frames, textsOf, rowUnit) {
	const containers = /* @__PURE__ */ new Set();
	for (const f of frames) for (const g of frames) if (g !== f && areaOf(g) < areaOf(f) && overlapOf(f, g) >= .9 * areaOf(g)) {
		containers.add(f);
		break;
	}
	if (containers.size === 0) return orderFrames(frames, rowUnit);
	const plain = frames.filter((f) => !containers.has(f));
	const proxies = /* @__PURE__ */ new Map();
	for (const c of frames) {
		if (!containers.has(c)) continue;
		let cx;
		let cy;
		const own = textsOf.get(c) ?? [];
		if (own.length > 0) {
			cx = own.reduce((s, t) => s + centreX(t), 0) / own.length;
			cy = own.reduce((s, t) => s + centreY(t), 0) / own.length;
		} else {
			let sx = 0;
			let sy = 0;
			let n = 0;
			for (let a = 0; a < GRID; a++) {
				const px = c.xmin + (a + .5) / GRID * widthOf(c);
				for (let b = 0; b < GRID; b++) {
					const py = c.ymin + (b + .5) / GRID * heightOf(c);
					if (plain.some((f) => px >= f.xmin && px <= f.xmax && py >= f.ymin && py <= f.ymax)) continue;
					sx += px;
					sy += py;
					n++;
				}
			}
			cx = n > 0 ? sx / n : centreX(c);
			cy = n > 0 ? sy / n : centreY(c);
		}
		const proxy = {
			id: c.id,
			xmin: cx - PROXY_HALF,
			ymin: cy - PROXY_HALF,
			xmax: cx + PROXY_HALF,
			ymax: cy + PROXY_HALF
		};
		proxies.set(proxy, c);
	}
	return orderFrames([...plain, ...proxies.keys()], rowUnit).map((f) => proxies.get(f) ?? f);
}
/** Text order within one frame (`orderTexts`): rows top to bottom, then columns right to left. */
function orderTexts(texts) {
	if (texts.length <= 1) return texts.slice();
	const median = upperMedian(texts.map(heightOf));
	const sorted = texts.slice().sort((a, b) => a.ymin - b.ymin);
	const rows = [];
	let reach = -1e400;
	for (const t of sorted) {
		if (t.ymin >= reach + .5 * median) rows.push([t]);
		else rows[rows.length - 1].push(t);
		reach = Math.max(reach, t.ymax);
	}
	if (rows.length > 1) return rows.flatMap((row) => orderTexts(row));
	const parent = sorted.map((_, i) => i);
	const root = (i) => {
		while (parent[i] !== i) i = parent[i] = parent[parent[i]];
		return i;
	};
	for (let i = 0; i < sorted.length; i++) for (let j = i + 1; j < sorted.length; j++) {
		const a = sorted[i];
		const b = sorted[j];
		if (Math.min(a.xmax, b.xmax) - Math.max(a.xmin, b.xmin) > .5 * Math.min(widthOf(a), widthOf(b))) parent[root(j)] = root(i);
	}
	const columns = /* @__PURE__ */ new Map();
	sorted.forEach((t, i) => {
		const r = root(i);
		const column = columns.get(r);
		if (column) column.push(t);
		else columns.set(r, [t]);
	});
	const reachOf = (column) => Math.max(...column.map((t) => t.xmax));
	return [...columns.values()].sort((a, b) => reachOf(b) - reachOf(a)).flatMap((column) => column.sort((a, b) => a.ymin - b.ymin));
}
/** Each text to the frame it overlaps most (ties to the smaller frame), else to the nearest centre. */
function assignTexts(texts, frames, textsOf) {
	const frameless = [];
	for (const t of texts) {
		let best = null;
		let bestOverlap = 0;
		for (const f of frames) {
			const o = overlapOf(t, f);
			if (o > bestOverlap || o > 0 && o === bestOverlap && best !== null && areaOf(f) < areaOf(best)) {
				best = f;
				bestOverlap = o;
			}
		}
		if (best === null) {
			let nearest = 1e400;
			for (const f of frames) {
				const d = (centreX(f) - centreX(t)) ** 2 + (centreY(f) - centreY(t)) ** 2;
				if (d < nearest) {
					nearest = d;
					best = f;
				}
			}
		}
		if (best === null) frameless.push(t);
		else {
			const list = textsOf.get(best);
			if (list) list.push(t);
			else textsOf.set(best, [t]);
		}
	}
	return frameless;
}
/** The page's gutter: the middle of the widest gap between frame columns in the page's middle. */
function spreadGutter(frames, width) {
	const columns = sweepGroups(frames, "x");
	let gutter = width / 2;
	let widest = 0;
	for (let i = 0; i + 1 < columns.length; i++) {
		const left = Math.max(...columns[i].map((f) => f.xmax));
		const right = Math.min(...columns[i + 1].map((f) => f.xmin));
		const gap = right - left;
		const middle = (left + right) / 2;
		if (gap > widest && middle > .3 * width && middle < .7 * width) {
			widest = gap;
			gutter = middle;
		}
	}
	return gutter;
}
function heuristicReadingOrder(input) {
	const rowUnit = Math.max(1, input.height / 8);
	let rightFrames;
	let leftFrames = [];
	let straddlers = [];
	let rightTexts;
	let leftTexts = [];
	if (!input.spread) {
		rightFrames = input.frames.slice();
		rightTexts = input.texts.slice();
	} else {
		const gutter = spreadGutter(input.frames, input.width);
		const straddles = (f) => {
			const w = widthOf(f);
			return w > 0 && gutter - f.xmin >= .25 * w && f.xmax - gutter >= .25 * w;
		};
		straddlers = input.frames.filter(straddles);
		const plain = input.frames.filter((f) => !straddles(f));
		rightFrames = [...plain.filter((f) => centreX(f) >= gutter), ...straddlers];
		leftFrames = plain.filter((f) => centreX(f) < gutter);
		rightTexts = input.texts.filter((t) => centreX(t) >= gutter);
		leftTexts = input.texts.filter((t) => centreX(t) < gutter);
	}
	const textsOf = /* @__PURE__ */ new Map();
	const rightFrameless = assignTexts(rightTexts, rightFrames, textsOf);
	const leftFrameless = assignTexts(leftTexts, [...leftFrames, ...straddlers], textsOf);
	const panelOrder = [];
	const textOrder = [];
	const emit = (frames) => {
		for (const f of frames) {
			panelOrder.push(f.id);
			for (const t of orderTexts(textsOf.get(f) ?? [])) textOrder.push(t.id);
		}
	};
	for (const t of orderTexts(rightFrameless)) textOrder.push(t.id);
	emit(orderSide(rightFrames, textsOf, rowUnit));
	for (const t of orderTexts(leftFrameless)) textOrder.push(t.id);
	emit(orderSide(leftFrames, textsOf, rowUnit));
	return {
		source: "heuristic",
		panelOrder,
		textOrder
	};
}
function holds(p, x, y) {
	return x >= p[0] && x <= p[2] && y >= p[1] && y <= p[3];
}
var rectArea = (r) => Math.max(0, r[2] - r[0]) * Math.max(0, r[3] - r[1]);
/** The smallest panel that holds the rectangle's centre, or null. */
function panelForRect(rect, panels) {
	const x = (rect[0] + rect[2]) / 2;
	const y = (rect[1] + rect[3]) / 2;
	let best = null;
	for (let i = 0; i < panels.length; i++) {
		if (!holds(panels[i].rect, x, y)) continue;
		if (best === null || rectArea(panels[i].rect) < rectArea(panels[best].rect)) best = i;
	}
	return best;
}
/** The panel that holds the point, else the nearest one; null only without panels. */
function panelForPoint(point, panels) {
	const inside = panelForRect([
		point.x,
		point.y,
		point.x,
		point.y
	], panels);
	if (inside !== null) return inside;
	let best = null;
	let nearest = 1e400;
	for (let i = 0; i < panels.length; i++) {
		const r = panels[i].rect;
		const dx = Math.max(r[0] - point.x, 0, point.x - r[2]);
		const dy = Math.max(r[1] - point.y, 0, point.y - r[3]);
		const d = dx * dx + dy * dy;
		if (d < nearest) {
			nearest = d;
			best = i;
		}
	}
	return best;
}
/** The default box of an SFX label: the text boxes' upper-median size, else a twelfth of the page. */
function sfxBoxSize(page) {
	const base = (page.spread ? page.width / 2 : page.width) / 12;
	if (page.texts.length === 0) return {
		width: base,
		height: base
	};
	const w = upperMedian(page.texts.map((t) => t.rect[2] - t.rect[0]));
	const h = upperMedian(page.texts.map((t) => t.rect[3] - t.rect[1]));
	return {
		width: w > 0 ? w : base,
		height: h > 0 ? h : base
	};
}
function sfxLabelRect(label, size) {
	return [
		label.x - size.width / 2,
		label.y - size.height / 2,
		label.x + size.width / 2,
		label.y + size.height / 2
	];
}
/** Slots each label in after the text it follows in its panel's reading, or before the panel's first text. */
function mergeSfxIntoOrder(page, textOrder, labels) {
	if (labels.length === 0) return textOrder.slice();
	const boxes = new Map(page.texts.map((t) => [t.id, t]));
	const rank = /* @__PURE__ */ new Map();
	const panelTexts = /* @__PURE__ */ new Map();
	textOrder.forEach((id, i) => {
		const box = boxes.get(id);
		if (!box || rank.has(id)) return;
		rank.set(id, i);
		const panel = panelForRect(box.rect, page.panels);
		const list = panelTexts.get(panel);
		if (list) list.push(box);
		else panelTexts.set(panel, [box]);
	});
	const labelGroups = /* @__PURE__ */ new Map();
	for (const label of labels) {
		const panel = panelForPoint(label, page.panels);
		const list = labelGroups.get(panel);
		if (list) list.push(label);
		else labelGroups.set(panel, [label]);
	}
	const size = sfxBoxSize(page);
	const before = /* @__PURE__ */ new Map();
	const after = /* @__PURE__ */ new Map();
	const tail = [];
	const add = (map, key, id) => {
		const list = map.get(key);
		if (list) list.push(id);
		else map.set(key, [id]);
	};
	for (const [panel, group] of labelGroups) {
		const texts = panelTexts.get(panel) ?? [];
		if (texts.length === 0) {
			for (const label of orderTexts(group.map((l) => itemOf(l.id, sfxLabelRect(l, size))))) tail.push(label.id);
			continue;
		}
		const labelItems = new Set(group.map((l) => itemOf(l.id, sfxLabelRect(l, size))));
		let anchor = null;
		for (const item of orderTexts([...texts.map(boxItem), ...labelItems])) if (!labelItems.has(item)) {
			if (anchor === null || rank.get(item.id) > rank.get(anchor)) anchor = item.id;
		} else if (anchor !== null) add(after, anchor, item.id);
		else add(before, texts[0].id, item.id);
	}
	const out = [];
	for (const id of textOrder) {
		out.push(...before.get(id) ?? [], id, ...after.get(id) ?? []);
		before.delete(id);
		after.delete(id);
	}
	return out.concat(tail);
}
/** The stored ids that name an item, each once, then the items the stored list lacks. */
function reconcileOrder(stored, items) {
	const present = new Set(items.map((i) => i.id));
	const seen = /* @__PURE__ */ new Set();
	const out = [];
	for (const id of stored) if (present.has(id) && !seen.has(id)) {
		seen.add(id);
		out.push(id);
	}
	for (const item of items) if (!seen.has(item.id)) {
		seen.add(item.id);
		out.push(item.id);
	}
	return out;
}
var isSized = (page) => page.width > 0 && page.height > 0;
function manualTextOrder(page) {
	const stored = new Set(page.order.texts);
	const kept = page.sfx.filter((l) => stored.has(l.id));
	const fresh = page.sfx.filter((l) => !stored.has(l.id));
	const base = reconcileOrder(page.order.texts, [...page.texts, ...kept]);
	if (isSized(page)) return mergeSfxIntoOrder(page, base, fresh);
	return base.concat(fresh.map((l) => l.id));
}
/** The order stored in a page after each update: hand-made layers kept, the rest from the geometry. */
function computeOrder(page) {
	const panels = page.manualOrder.panels ? reconcileOrder(page.order.panels, page.panels) : null;
	const texts = page.manualOrder.texts ? manualTextOrder(page) : null;
	if (panels && texts) return {
		panels,
		texts
	};
	if (!isSized(page)) return {
		panels: panels ?? page.panels.map((p) => p.id),
		texts: texts ?? [...page.texts.map((t) => t.id), ...page.sfx.map((l) => l.id)]
	};
	const heuristic = heuristicReadingOrder({
		width: page.width,
		height: page.height,
		spread: page.spread,
		frames: page.panels.map(boxItem),
		texts: page.texts.map(boxItem)
	});
	return {
		panels: panels ?? heuristic.panelOrder,
		texts: texts ?? mergeSfxIntoOrder(page, heuristic.textOrder, page.sfx)
	};
}
/** Whether a stored order of the layer still names an item on the page (texts: text boxes, else labels). */
function orderNamesItem(page, layer) {
	const items = layer === "panels" ? page.panels : page.texts.length > 0 ? page.texts : page.sfx;
	const ids = new Set(items.map((i) => i.id));
	return page.order[layer].some((id) => ids.has(id));
}
function relative(order, ids) {
	return order.filter((id) => ids.has(id)).join("\n");
}
/**
* A loaded sized page keeps a stored order that differs from the geometry's
* as a hand-made one, so a sidecar written without manual flags keeps them.
*/
function normalizeLoadedOrder(page) {
	if (!isSized(page)) return page;
	const heuristic = computeOrder({
		...page,
		manualOrder: {
			panels: false,
			texts: false
		}
	});
	const order = { ...page.order };
	const manual = { ...page.manualOrder };
	if (!manual.panels) {
		const stored = reconcileOrder(page.order.panels, page.panels);
		const differs = stored.join("\n") !== heuristic.panels.join("\n");
		if (orderNamesItem(page, "panels") && differs) {
			order.panels = stored;
			manual.panels = true;
		} else order.panels = heuristic.panels;
	}
	if (!manual.texts) {
		const stored = reconcileOrder(page.order.texts, [...page.texts, ...page.sfx]);
		const textIds = new Set(page.texts.map((t) => t.id));
		const labelIds = new Set(page.sfx.map((l) => l.id));
		const differs = relative(stored, textIds) !== relative(heuristic.texts, textIds) || relative(stored, labelIds) !== relative(heuristic.texts, labelIds);
		if (orderNamesItem(page, "texts") && differs) {
			order.texts = stored;
			manual.texts = true;
		} else order.texts = heuristic.texts;
	}
	return {
		...page,
		order,
		manualOrder: manual
	};
}
/** The page's text boxes and labels by panel, in reading order; items outside every panel last. */
function panelGroups(page) {
	const panelAt = /* @__PURE__ */ new Map();
	page.panels.forEach((p, i) => {
		if (!panelAt.has(p.id)) panelAt.set(p.id, i);
	});
	const byPanel = new Array(page.panels.length);
	const groups = [];
	const openGroup = (i) => {
		const group = [];
		byPanel[i] = group;
		groups.push(group);
	};
	for (const id of page.order.panels) {
		const i = panelAt.get(id);
		if (i !== void 0 && byPanel[i] === void 0) openGroup(i);
	}
	page.panels.forEach((p, i) => {
		if (byPanel[i] === void 0 && panelAt.get(p.id) === i) openGroup(i);
	});
	const items = /* @__PURE__ */ new Map();
	for (const box of page.texts) if (!items.has(box.id)) items.set(box.id, {
		kind: "text",
		box
	});
	for (const label of page.sfx) if (!items.has(label.id)) items.set(label.id, {
		kind: "sfx",
		label
	});
	const outside = [];
	const place = (item) => {
		const panel = item.kind === "text" ? panelForRect(item.box.rect, page.panels) : panelForPoint(item.label, page.panels);
		(panel === null ? outside : byPanel[panel] ?? byPanel[panelAt.get(page.panels[panel].id)]).push(item);
	};
	for (const id of page.order.texts) {
		const item = items.get(id);
		if (item === void 0) continue;
		items.delete(id);
		place(item);
	}
	for (const item of items.values()) place(item);
	if (outside.length > 0) groups.push(outside);
	return groups;
}
var groupItemId = (item) => item.kind === "text" ? item.box.id : item.label.id;
/** Moves an item one or more steps in its layer's order, within its panel for texts and labels. */
function moveInOrder(page, layer, id, delta) {
	if (!(layer === "panels" ? page.panels : layer === "texts" ? page.texts : page.sfx).some((i) => i.id === id)) return null;
	const key = layer === "panels" ? "panels" : "texts";
	const current = key === "panels" ? reconcileOrder(page.order.panels, page.panels) : reconcileOrder(page.order.texts, [...page.texts, ...page.sfx]);
	const at = current.indexOf(id);
	if (at < 0) return null;
	let neighbour;
	if (key === "panels") neighbour = current[at + delta];
	else {
		const ids = (panelGroups(page).find((g) => g.some((item) => groupItemId(item) === id)) ?? []).map(groupItemId);
		neighbour = ids[ids.indexOf(id) + delta];
	}
	if (neighbour === void 0) return null;
	const other = current.indexOf(neighbour);
	current[at] = neighbour;
	current[other] = id;
	return {
		...page,
		order: {
			...page.order,
			[key]: current
		},
		manualOrder: {
			...page.manualOrder,
			[key]: true
		}
	};
}
/** Drops freshly detected frames in thin strips at the page's outer edges, with the texts in them. */
function dropEdgeStrips(frames, texts, width) {
	const keepAll = () => ({
		frames: frames.slice(),
		texts: texts.slice(),
		droppedFrames: [],
		droppedTexts: []
	});
	if (frames.length === 0) return keepAll();
	const W = width;
	const items = frames.map((f, i) => ({
		...itemOf(String(i), f.rect),
		frame: f
	}));
	const dropped = /* @__PURE__ */ new Set();
	const strips = [];
	const columns = sweepGroups(items, "x");
	if (columns.length >= 2) {
		const stats = columns.map((column) => ({
			column,
			xmin: Math.min(...column.map((f) => f.xmin)),
			xmax: Math.max(...column.map((f) => f.xmax)),
			area: column.reduce((s, f) => s + areaOf(f), 0)
		}));
		const largest = Math.max(...stats.map((s) => s.area));
		for (const s of stats) {
			const atLeft = s.xmin <= .05 * W;
			const atRight = s.xmax >= .95 * W;
			if (!(atLeft || atRight) || s.xmax - s.xmin >= .2 * W || s.area >= .25 * largest) continue;
			for (const f of s.column) dropped.add(f.frame);
			strips.push(atLeft ? [0, s.xmax + .01 * W] : [s.xmin - .01 * W, W]);
		}
	}
	for (const f of items) {
		if (dropped.has(f.frame)) continue;
		const w = widthOf(f);
		if ((f.xmin <= .02 * W || f.xmax >= .98 * W) && w < .2 * W && heightOf(f) > 1.5 * w) {
			dropped.add(f.frame);
			strips.push([f.xmin - .01 * W, f.xmax + .01 * W]);
		}
	}
	if (dropped.size === 0) return keepAll();
	if (items.filter((f) => dropped.has(f.frame)).reduce((s, f) => s + areaOf(f), 0) > .3 * items.reduce((s, f) => s + areaOf(f), 0)) return keepAll();
	const droppedItems = items.filter((f) => dropped.has(f.frame));
	const goes = (t) => {
		const x = (t.rect[0] + t.rect[2]) / 2;
		const y = (t.rect[1] + t.rect[3]) / 2;
		if (droppedItems.some((f) => x >= f.xmin && x <= f.xmax && y >= f.ymin && y <= f.ymax)) return true;
		return (x <= .05 * W || x >= .95 * W) && strips.some(([a, b]) => x >= a && x <= b);
	};
	return {
		frames: frames.filter((f) => !dropped.has(f)),
		texts: texts.filter((t) => !goes(t)),
		droppedFrames: frames.filter((f) => dropped.has(f)),
		droppedTexts: texts.filter(goes)
	};
}
// src/find/lineIndex.ts
var KINDS = {
	Text: "text",
	Sfx: "sfx",
	Note: "note",
	Source: "source"
};
var collator = new Intl.Collator();
/** Locale-aware comparison of names in the user's default locale. */
var compareNames = (a, b) => collator.compare(a, b);
/**
* Reads a document near one line at a time: the index asks for text in
* document order, so the line last looked up almost always holds the
* next position too, and no slice of the whole text is made.
*/
var LineReader = class {
	doc;
	from = 0;
	text = "";
	valid = false;
	constructor(doc) {
		this.doc = doc;
	}
	seek(pos) {
		if (this.valid && pos >= this.from && pos <= this.from + this.text.length) return;
		const line = this.doc.lineAt(pos);
		this.from = line.from;
		this.text = line.text;
		this.valid = true;
	}
	/** The code unit at pos ("\n" at a line's end); pos is inside the document. */
	charAt(pos) {
		this.seek(pos);
		return pos === this.from + this.text.length ? "\n" : this.text[pos - this.from];
	}
	slice(from, to) {
		this.seek(from);
		if (to <= this.from + this.text.length) return this.text.slice(from - this.from, to - this.from);
		return this.doc.sliceString(from, to);
	}
};
var isLineBreak = (ch) => ch === "\n" || ch === "\r" || ch === "\u2028" || ch === "\u2029";
function backOverBreaks(reader, from, to) {
	while (to > from && isLineBreak(reader.charAt(to - 1))) to--;
	return to;
}
/**
* The text line under the cursor (a Text node): fills the record's
* content range and origin and style, carrying them over from `carry`.
*/
function textLine(c, reader, record, carry) {
	let attribFrom = -1;
	let attribTo = -1;
	let contentFrom = -1;
	let contentTo = -1;
	let originText = null;
	let styleText = null;
	if (c.firstChild()) {
		do {
			const name = c.name;
			if (name === "Attrib") {
				attribFrom = c.from;
				attribTo = c.to;
				if (c.firstChild()) {
					do {
						const inner = c.name;
						if (inner === "Origin" && originText === null) originText = reader.slice(c.from, c.to).trim();
						else if (inner === "Style" && styleText === null) styleText = reader.slice(c.from, c.to).trim();
					} while (c.nextSibling());
					c.parent();
				}
			} else if (name === "Content" && contentFrom < 0) {
				contentFrom = c.from;
				contentTo = c.to;
			}
		} while (c.nextSibling());
		c.parent();
	}
	if (contentFrom >= 0) {
		record.contentFrom = contentFrom;
		record.contentTo = contentTo;
	} else record.contentFrom = record.contentTo = attribFrom >= 0 ? attribTo : record.from;
	if (originText !== null) {
		carry.origin = originText;
		carry.style = "";
	}
	if (styleText !== null) carry.style = styleText;
	record.origin = carry.origin;
	record.style = carry.style;
	record.explicitOrigin = originText !== null;
}
/**
* Every text, sound-effect, note and source line inside a panel, in
* document order. Walks with one tree cursor: this runs on every edit of
* a whole volume, so it allocates no node objects.
*/
function indexLines(tree, doc) {
	const lines = [];
	const carry = {
		origin: "",
		style: ""
	};
	const reader = new LineReader(doc);
	const c = tree.cursor();
	/** The line under the cursor (a Line node); returns the owner for the lines after it. */
	const line = (owner) => {
		if (!c.firstChild()) return owner;
		const kind = KINDS[c.name];
		if (kind) {
			const from = c.from;
			const to = c.to;
			const record = {
				kind,
				from,
				to,
				contentFrom: from,
				contentTo: from,
				origin: "",
				style: "",
				explicitOrigin: false,
				owner: -1
			};
			if (kind === "text") textLine(c, reader, record, carry);
			else {
				let contentFrom = Math.min(from + 1, to);
				if (kind === "sfx") {
					let starTo = -1;
					if (c.firstChild()) {
						do
							if (c.name === "Star" && starTo < 0) starTo = c.to;
						while (c.nextSibling());
						c.parent();
					}
					contentFrom = starTo >= 0 ? starTo : from + 1;
				}
				record.contentFrom = contentFrom;
				record.contentTo = backOverBreaks(reader, contentFrom, to);
				if (kind === "source") {
					record.owner = owner;
					if (owner !== -1) record.origin = lines[owner].origin;
				}
			}
			lines.push(record);
			if (kind === "text" || kind === "sfx") owner = lines.length - 1;
			else if (kind === "note") owner = -1;
		}
		c.parent();
		return owner;
	};
	if (!c.firstChild()) return lines;
	do {
		const page = c.name;
		if (page !== "Page" && page !== "Spread") continue;
		if (!c.firstChild()) continue;
		do {
			if (c.name !== "Panel") continue;
			if (!c.firstChild()) continue;
			let owner = -1;
			do
				if (c.name === "Line") owner = line(owner);
			while (c.nextSibling());
			c.parent();
		} while (c.nextSibling());
		c.parent();
	} while (c.nextSibling());
	return lines;
}
function buildIndex(state) {
	const tree = syntaxTree(state);
	const lines = indexLines(tree, state.doc);
	const set = /* @__PURE__ */ new Set();
	for (const line of lines) if (line.origin) set.add(line.origin);
	return {
		tree,
		lines,
		origins: [...set].sort(compareNames),
		complete: tree.length >= state.doc.length
	};
}
StateField.define({
	create: buildIndex,
	update(value, tr) {
		if (!tr.docChanged && syntaxTree(tr.state) === value.tree) return value;
		return buildIndex(tr.state);
	}
});
// src/document/scriptDocument.ts
/**
* The runs of the balloon being read: runs gather in `runs` and lines in
* `lines`, and each is copied out at its size when the balloon ends (a
* volume has tens of thousands of balloons, so none keeps a grown
* array's spare room). One balloon is read at a time.
*/
var RunLines = class {
	lines = [];
	lineCount = 0;
	runs = [];
	runCount = 0;
	push(run) {
		this.runs[this.runCount++] = run;
	}
	endLine() {
		this.lines[this.lineCount++] = this.runs.slice(0, this.runCount);
		this.runCount = 0;
	}
	clear() {
		this.lineCount = 0;
		this.runCount = 0;
	}
	/** The balloon's lines; starts the next balloon. */
	take() {
		this.endLine();
		const lines = this.lines.slice(0, this.lineCount);
		this.clear();
		return lines;
	}
};
new RunLines();
var flattenBreaks = (text) => text.replace(/(?:\r\n|[\n\r\u2028\u2029])+/g, " ");
/** A source line: indent, "@ " and the text, less trailing blanks. */
function sourceLine(indent, source) {
	return (indent + "@ " + flattenBreaks(source)).replace(/[ \t\r\n]+$/, "");
}
function normalizeFontSize(value) {
	if (!Number.isFinite(value)) return 14;
	return Math.min(32, Math.max(8, Math.round(value)));
}
var setFontSizeEffect = StateEffect.define();
StateField.define({
	create: () => 14,
	update(value, tr) {
		for (const effect of tr.effects) if (effect.is(setFontSizeEffect)) value = normalizeFontSize(effect.value);
		return value;
	},
	provide: (field) => EditorView.editorAttributes.from(field, (size) => ({ style: `--quibbet-editor-font-size: ${size}px` }))
});
var NAME_CHAR = "0-9A-Za-z\\u{A1}-\\u{10FFFF}";
new RegExp(`^[${NAME_CHAR}](?:[${NAME_CHAR}\\-'& ]*[${NAME_CHAR}])?$`, "u");
// src/sourcePane/correspondence.ts
var oneLine = (text) => text.replace(/(?:\r\n|[\n\r\u2028\u2029])+/g, " ");
/** The line ranges of the panel at the cursor; the cursor ends where it started. */
function panelRanges(c) {
	const ranges = {
		texts: [],
		sfx: []
	};
	let owner = null;
	if (!c.firstChild()) return ranges;
	do {
		if (c.name !== "Line") continue;
		if (!c.firstChild()) {
			owner = null;
			continue;
		}
		const name = c.name;
		if (name === "Text" || name === "Sfx") {
			owner = {
				from: c.from,
				to: c.to,
				blockTo: c.to
			};
			(name === "Text" ? ranges.texts : ranges.sfx).push(owner);
		} else if (name === "Source") {
			if (owner) owner.blockTo = c.to;
		} else owner = null;
		c.parent();
	} while (c.nextSibling());
	c.parent();
	return ranges;
}
/** The script's pages in document order; a spread takes two ordinals. */
function scriptPages(tree) {
	const pages = [];
	const c = tree.cursor();
	if (!c.firstChild()) return pages;
	let ordinal = 1;
	do {
		const name = c.name;
		if (name !== "Page" && name !== "Spread") continue;
		const spread = name === "Spread";
		const page = {
			ordinal,
			spread,
			panels: []
		};
		pages.push(page);
		ordinal += spread ? 2 : 1;
		if (!c.firstChild()) continue;
		do
			if (c.name === "Panel") page.panels.push(panelRanges(c));
		while (c.nextSibling());
		c.parent();
	} while (c.nextSibling());
	return pages;
}
/** Pairs each page's boxes and labels with the script's lines by position; disagreements become stale sections. */
function pairBoxesWithLines(tree, project) {
	const pairing = {
		boxToRange: /* @__PURE__ */ new Map(),
		staleBoxes: /* @__PURE__ */ new Set(),
		staleSections: []
	};
	const byOrdinal = new Map(scriptPages(tree).map((p) => [p.ordinal, p]));
	const numbers = pageNumbers(project);
	const record = (section) => {
		if (section.boxIds.length === 0) return;
		pairing.staleSections.push(section);
		for (const id of section.boxIds) pairing.staleBoxes.add(id);
	};
	project.pages.forEach((page, index) => {
		const number = numbers[index];
		const script = byOrdinal.get(number);
		const groups = panelGroups(page);
		const allIds = () => groups.flat().map(groupItemId);
		if (!script || script.spread !== page.spread) {
			record({
				page: number,
				panel: null,
				reason: { kind: script ? "spread-mismatch" : "no-page" },
				boxIds: allIds()
			});
			return;
		}
		if (script.panels.length !== groups.length) {
			record({
				page: number,
				panel: null,
				reason: {
					kind: "panel-count",
					onPage: groups.length,
					inScript: script.panels.length
				},
				boxIds: allIds()
			});
			return;
		}
		groups.forEach((group, i) => {
			const texts = [];
			const labels = [];
			for (const item of group) if (item.kind === "text") texts.push(item.box.id);
			else labels.push(item.label.id);
			const panel = script.panels[i];
			for (const [of, ids, ranges] of [[
				"text",
				texts,
				panel.texts
			], [
				"sfx",
				labels,
				panel.sfx
			]]) if (ids.length === ranges.length) for (let k = 0; k < ids.length; k++) pairing.boxToRange.set(ids[k], ranges[k]);
			else record({
				page: number,
				panel: i + 1,
				reason: {
					kind: "count",
					of,
					boxes: ids.length,
					lines: ranges.length
				},
				boxIds: ids
			});
		});
	});
	return pairing;
}
function newTextLines(box, origin) {
	const line = "		" + oneLine(origin) + ": ";
	return box.ocrText === void 0 ? line : line + "\n" + sourceLine("		", box.ocrText);
}
/** A script skeleton from the project: page lines, panel lines, a text line per box and an SFX line per label. */
function layOutScript(project) {
	const lines = [];
	const numbers = pageNumbers(project);
	project.pages.forEach((page, index) => {
		lines.push(`${page.spread ? "##" : "#"} Page ${numbers[index]}`);
		for (const group of panelGroups(page)) {
			lines.push("	-");
			for (const item of group) lines.push(item.kind === "text" ? newTextLines(item.box, project.origin) : "		* ");
		}
	});
	return lines.join("\n") + "\n";
}
// src/sourcePane/session.ts
var sameRect = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
var ProjectSession = class {
	current = newProject();
	saved = this.current;
	generation = 0;
	listeners = /* @__PURE__ */ new Set();
	now;
	unreadable = null;
	constructor(options = {}) {
		this.now = options.now ?? (() => /* @__PURE__ */ new Date());
	}
	get project() {
		return this.current;
	}
	get isEmpty() {
		return this.current.pages.length === 0;
	}
	get isDirty() {
		return this.current !== this.saved;
	}
	subscribe(listener) {
		this.listeners.add(listener);
		listener(this.current);
		return () => {
			this.listeners.delete(listener);
		};
	}
	set(project) {
		this.current = project;
		for (const listener of [...this.listeners]) listener(project);
	}
	/** Replaces the project with one page per page image; 0 and no change when there is none. */
	loadFolder(paths) {
		const images = filterPageImages(paths);
		if (images.length === 0) return 0;
		this.set({
			...newProject(),
			origin: "TL",
			pages: images.map(newPage)
		});
		return images.length;
	}
	/** Appends a page per page image not yet in the project. */
	addPages(paths) {
		const known = new Set(this.current.pages.map((p) => p.image));
		const images = filterPageImages(paths).filter((p) => !known.has(p));
		if (images.length === 0) return 0;
		this.set({
			...this.current,
			pages: [...this.current.pages, ...images.map(newPage)]
		});
		return images.length;
	}
	/** A sidecar of this document that could not be read, until its bytes are kept or the document changes. */
	get unreadableSidecar() {
		return this.unreadable;
	}
	markUnreadableSidecar(sidecar) {
		this.unreadable = sidecar;
	}
	forgetUnreadableSidecar(sidecar) {
		if (this.unreadable === sidecar) this.unreadable = null;
	}
	clear() {
		this.generation++;
		this.unreadable = null;
		const project = newProject();
		this.saved = project;
		this.set(project);
	}
	/** Takes over a project read from its sidecar, as saved. */
	adopt(project) {
		this.generation++;
		this.unreadable = null;
		const adopted = {
			...project,
			pages: project.pages.map(normalizeLoadedOrder)
		};
		this.saved = adopted;
		this.set(adopted);
	}
	beginSave() {
		const project = this.current;
		const generation = this.generation;
		return {
			project,
			commit: () => {
				if (generation !== this.generation) return;
				this.saved = project;
				this.set(this.current);
			}
		};
	}
	/** Gives the pages named in the map their new image paths; nothing else changes. */
	relocateImages(paths) {
		const map = paths instanceof Map ? paths : new Map(Object.entries(paths));
		if (!this.current.pages.some((p) => map.has(p.id))) return;
		this.set({
			...this.current,
			pages: this.current.pages.map((p) => map.has(p.id) ? {
				...p,
				image: map.get(p.id)
			} : p)
		});
	}
	update(pageId, change, keepOrder = false) {
		const index = this.current.pages.findIndex((p) => p.id === pageId);
		if (index < 0) throw new Error("no such page: " + pageId);
		const changed = change({ ...this.current.pages[index] });
		if (changed === null) return false;
		let page = changed;
		for (const layer of ["panels", "texts"]) if (page.manualOrder[layer] && !orderNamesItem(page, layer)) page = {
			...page,
			manualOrder: {
				...page.manualOrder,
				[layer]: false
			}
		};
		if (!keepOrder) page = {
			...page,
			order: computeOrder(page)
		};
		const pages = this.current.pages.slice();
		pages[index] = page;
		this.set({
			...this.current,
			pages
		});
		return true;
	}
	setPageSize(pageId, width, height) {
		this.update(pageId, (page) => {
			if (page.width === width && page.height === height) return null;
			return withSize(page, width, height);
		});
	}
	applyDetection(pageId, detection, options) {
		const layers = {
			panels: true,
			texts: true,
			...options.layers
		};
		const at = this.now().toISOString();
		this.update(pageId, (page) => {
			const scored = (kind) => (b) => ({
				id: newId(kind),
				rect: [
					b.rect[0],
					b.rect[1],
					b.rect[2],
					b.rect[3]
				],
				source: "detected",
				score: b.score
			});
			const kept = dropEdgeStrips(detection.panels.map(scored("panel")), detection.texts.map(scored("text")), detection.width);
			const sized = withSize(page, detection.width, detection.height);
			return {
				id: sized.id,
				image: sized.image,
				width: sized.width,
				height: sized.height,
				spread: sized.spread,
				detect: {
					threshold: options.threshold,
					checkpoint: options.checkpoint,
					at
				},
				panels: layers.panels ? kept.frames : page.panels,
				texts: layers.texts ? kept.texts : page.texts,
				sfx: sized.sfx,
				order: sized.order,
				manualOrder: sized.manualOrder
			};
		});
	}
	addBox(pageId, layer, rect) {
		const id = newId(layer === "panels" ? "panel" : "text");
		this.update(pageId, (page) => ({
			...page,
			[layer]: [...page[layer], {
				id,
				rect,
				source: "manual"
			}]
		}));
		return id;
	}
	/** Moves or resizes a box; its reading goes, since it was read from the old rectangle. */
	updateBox(pageId, layer, boxId, rect) {
		this.update(pageId, (page) => {
			if (!page[layer].some((b) => b.id === boxId)) return null;
			return {
				...page,
				[layer]: page[layer].map((b) => {
					if (b.id !== boxId) return b;
					return b.score === void 0 ? {
						id: b.id,
						rect,
						source: b.source
					} : {
						id: b.id,
						rect,
						source: b.source,
						score: b.score
					};
				})
			};
		});
	}
	addSfx(pageId, x, y) {
		if (!Number.isFinite(x) || !Number.isFinite(y)) return null;
		const id = newId("sfx");
		this.update(pageId, (page) => {
			const [cx, cy] = clampToPage(page, x, y);
			return {
				...page,
				sfx: [...page.sfx, {
					id,
					x: cx,
					y: cy
				}]
			};
		});
		return id;
	}
	moveSfx(pageId, labelId, x, y) {
		this.update(pageId, (page) => {
			const label = page.sfx.find((l) => l.id === labelId);
			if (!label || !Number.isFinite(x) || !Number.isFinite(y)) return null;
			const [cx, cy] = clampToPage(page, x, y);
			if (cx === label.x && cy === label.y) return null;
			return {
				...page,
				sfx: page.sfx.map((l) => l.id === labelId ? {
					id: l.id,
					x: cx,
					y: cy
				} : l)
			};
		});
	}
	deleteBox(pageId, layer, id) {
		this.update(pageId, (page) => {
			const items = page[layer];
			if (!items.some((i) => i.id === id)) return null;
			return {
				...page,
				[layer]: items.filter((i) => i.id !== id)
			};
		});
	}
	clearLayer(pageId, layer) {
		this.update(pageId, (page) => page[layer].length === 0 ? null : {
			...page,
			[layer]: []
		});
	}
	/** Swaps an item with its neighbour in the reading order; false when refused. */
	moveInOrder(pageId, layer, id, delta) {
		return this.update(pageId, (page) => moveInOrder(page, layer, id, delta), true);
	}
	/** Returns the layer's order to the geometry's ("sfx" is the texts layer). */
	resetOrder(pageId, layer) {
		const key = layer === "panels" ? "panels" : "texts";
		this.update(pageId, (page) => ({
			...page,
			manualOrder: {
				...page.manualOrder,
				[key]: false
			}
		}));
	}
	/** Stores a reading only against the rectangle it was read from. */
	setOcrText(pageId, boxId, text, rect) {
		this.update(pageId, (page) => {
			const box = page.texts.find((b) => b.id === boxId);
			if (!box || !sameRect(box.rect, rect)) return null;
			return {
				...page,
				texts: page.texts.map((b) => b.id === boxId ? {
					...b,
					ocrText: text
				} : b)
			};
		}, true);
	}
};
function withSize(page, width, height) {
	const unsized = page.width === 0 && page.height === 0;
	return {
		...page,
		width,
		height,
		spread: unsized ? width > height : page.spread
	};
}
function clampToPage(page, x, y) {
	if (!(page.width > 0 && page.height > 0)) return [x, y];
	return [Math.min(Math.max(x, 0), page.width), Math.min(Math.max(y, 0), page.height)];
}
// bench/project-bench.ts
function random(seed) {
	let s = seed >>> 0;
	return () => {
		s = s * 1664525 + 0x3c6ef35f >>> 0;
		return s / 4294967296;
	};
}
/** A page of a grid of panels with text boxes and labels scattered inside them. */
function makePage(rnd, index, panels, texts, labels) {
	const width = 1600;
	const height = 2400;
	const columns = 2;
	const rows = Math.ceil(panels / columns);
	const cellW = width / columns;
	const cellH = height / rows;
	const panelRects = [];
	for (let i = 0; i < panels; i++) {
		const x = i % columns * cellW;
		const y = Math.floor(i / columns) * cellH;
		panelRects.push([
			x + 8,
			y + 8,
			x + cellW - 8,
			y + cellH - 8
		]);
	}
	const inside = (r, w, h) => {
		const x = r[0] + rnd() * Math.max(1, r[2] - r[0] - w);
		const y = r[1] + rnd() * Math.max(1, r[3] - r[1] - h);
		return [
			Math.round(x * 10) / 10,
			Math.round(y * 10) / 10,
			Math.round((x + w) * 10) / 10,
			Math.round((y + h) * 10) / 10
		];
	};
	return {
		id: `page-${index}-0000-0000-0000-000000000000`,
		image: `/home/u/Manga/Volume 1 Page Images/page-${String(index + 1).padStart(4, "0")}.png`,
		width,
		height,
		spread: false,
		detect: {
			threshold: .6,
			checkpoint: "panel-text-rtdetr-v2",
			at: "2026-01-02T03:04:05.678Z"
		},
		panels: panelRects.map((rect, i) => ({
			id: `panel-${index}-${i}-0000-0000-000000000000`,
			rect,
			source: "detected",
			score: .9123
		})),
		texts: Array.from({ length: texts }, (_, i) => ({
			id: `text-${index}-${i}-0000-0000-000000000000`,
			rect: inside(panelRects[i % panels], 60 + rnd() * 80, 120 + rnd() * 160),
			source: "detected",
			score: .8765,
			ocrText: "そんなことはないよ、きっと大丈夫だから"
		})),
		sfx: Array.from({ length: labels }, (_, i) => {
			const r = panelRects[i * 7 % panels];
			return {
				id: `sfx-${index}-${i}-0000-0000-000000000000`,
				x: (r[0] + r[2]) / 2,
				y: (r[1] + r[3]) / 2
			};
		}),
		order: {
			panels: [],
			texts: []
		},
		manualOrder: {
			panels: false,
			texts: false
		}
	};
}
function time(runs, f) {
	for (let i = 0; i < Math.min(5, runs); i++) f();
	const samples = [];
	for (let i = 0; i < runs; i++) {
		const t = performance.now();
		f();
		samples.push(performance.now() - t);
	}
	samples.sort((a, b) => a - b);
	return {
		median: samples[Math.floor(runs / 2)],
		p95: samples[Math.floor(runs * .95)]
	};
}
var ms = (v) => `${v.toFixed(2)} ms`;
var line = (name, t, budget, anchor) => console.log(`${name.padEnd(46)} median ${ms(t.median).padStart(10)}  p95 ${ms(t.p95).padStart(10)}  (${budget}; ${anchor})`);
{
	const page = makePage(random(1), 0, 40, 200, 20);
	line("computeOrder, 200 texts, 40 panels, 20 labels", time(50, () => computeOrder(page)), "budget 5 ms", `JSON round trip of the page ${ms(time(50, () => JSON.parse(JSON.stringify(page))).median)}`);
}
var rnd = random(2);
var pages = Array.from({ length: 200 }, (_, i) => makePage(rnd, i, 6, 30, 0));
var volume = parseProject(serializeProject({
	...newProject(),
	pages: pages.map((p) => ({
		...p,
		order: computeOrder(p)
	}))
}));
var folder = "/home/u/Manga";
var sidecar = serializeProject(relativizeImages(volume, folder));
console.log(`sidecar of 200 pages x 30 boxes: ${(sidecar.length / 1e6).toFixed(2)} MB`);
line("load: parse, make whole, normalise orders", time(20, () => {
	new ProjectSession().adopt(absolutizeImages(parseProject(sidecar), folder));
}), "budget 150 ms", `JSON.parse ${ms(time(20, () => JSON.parse(sidecar)).median)}`);
{
	const dir = mkdtempSync(join(tmpdir(), "quibbet-bench-"));
	const target = join(dir, "Volume 1.quibbet-project");
	let counter = 0;
	const writeAtomically = (text) => {
		const tmp = join(dir, `.Volume 1.quibbet-project.tmp.${process.pid}.${counter++}`);
		const fd = openSync(tmp, "w");
		writeSync(fd, text);
		fsyncSync(fd);
		closeSync(fd);
		renameSync(tmp, target);
	};
	const blocking = time(20, () => serializeProject(relativizeImages(volume, folder)));
	const whole = time(20, () => writeAtomically(serializeProject(relativizeImages(volume, folder))));
	line("write: serialise (blocks the page)", blocking, "budget 80 ms", `JSON.stringify ${ms(time(20, () => JSON.stringify(volume, null, 2)).median)}`);
	line("write: serialise and atomic write", whole, "budget 300 ms", "the write through the back end adds its bridge hop");
	rmSync(dir, {
		recursive: true,
		force: true
	});
}
{
	const script = layOutScript(volume);
	const parse = time(20, () => scriptParser.parse(script));
	const tree = scriptParser.parse(script);
	const t = time(50, () => pairBoxesWithLines(tree, volume));
	const json = time(20, () => JSON.parse(JSON.stringify(volume)));
	console.log(`script of 200 pages: ${(script.length / 1e3).toFixed(0)} kB, parse ${ms(parse.median)}`);
	line("pairing on a parsed snapshot", t, "budget 10 ms beyond the parse", `JSON round trip of the project ${ms(json.median)}`);
	const walk = time(50, () => scriptPages(tree));
	const groups = time(50, () => volume.pages.forEach(panelGroups));
	line("  of which: reading the script", walk, "", "one cursor walk of the tree");
	line("  of which: panel groups of 200 pages", groups, "", "one pass over the boxes");
}
export {};
